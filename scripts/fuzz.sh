#!/bin/sh
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each one for a given time, one after the other.
#
# Usage: scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#   SECONDS_PER_TARGET  default 20
#   TARGET              target names (e.g. beacon_fuzz); default: all of them
#
# Environment: BUILD_DIR (default build/fuzz), CC/CXX (default clang/clang++),
# FUZZ_BUILD (both: build, then run, the default; only: build and stop;
# skip: run what is built).
# The growing corpus of each target is kept in $BUILD_DIR/corpus/TARGET and is
# seeded from fuzz/corpus/TARGET; a failing input is saved in
# $BUILD_DIR/artifacts/. Prints the executions per target; exits 1 when any
# target found a fault.
set -eu

here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-20}
[ $# -gt 0 ] && shift
build=${BUILD_DIR:-$here/build/fuzz}
jobs=${JOBS:-2}

if [ $# -gt 0 ]; then
  targets="$*"
else
  targets=$(cd "$here/fuzz" && ls ./*_fuzz.cc | sed 's|^\./||; s|\.cc$||')
fi

if [ "${FUZZ_BUILD:-both}" != skip ]; then
  CC=${CC:-clang} CXX=${CXX:-clang++} cmake -S "$here" -B "$build" \
    -DCMAKE_BUILD_TYPE=Fuzz -DCORVOS_FUZZ=ON -DCORVOS_WERROR=ON \
    -DBUILD_TESTING=OFF -DCORVOS_BENCHMARKS=OFF >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$build" -j"$jobs" --target $targets >/dev/null
fi
[ "${FUZZ_BUILD:-both}" != only ] || exit 0

mkdir -p "$build/artifacts" "$build/logs"
failed=""
printf '%-24s %8s %12s %10s %8s  %s\n' target seconds executions exec/s corpus result
for t in $targets; do
  bin="$build/fuzz/$t"
  [ -x "$bin" ] || { echo "no such fuzz target: $t" >&2; exit 2; }
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  log="$build/logs/$t.log"
  result=ok
  "$bin" -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=1024 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" \
    "$corpus" "$here/fuzz/corpus/$t" >"$log" 2>&1 || result=FAILED
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
  size=$(find "$corpus" -type f | wc -l)
  printf '%-24s %8s %12s %10s %8s  %s\n' "$t" "$seconds" "${execs:-?}" "${rate:-?}" "$size" "$result"
  if [ "$result" != ok ]; then
    failed="$failed $t"
    grep -E 'fuzz check failed|ERROR: |SUMMARY|Test unit written' "$log" | head -n 20 >&2 || true
  fi
done

if [ -n "$failed" ]; then
  echo "fuzz targets that found a fault:$failed (logs in $build/logs)" >&2
  exit 1
fi
