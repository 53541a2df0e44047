#!/usr/bin/env bash
# CI hook for the proving runs, in their short variants:
#   - every fuzz target for FUZZ_SECONDS (default 20) each   scripts/fuzz.sh
#   - the fault-and-soak run for SOAK_SECONDS (default 60)    scripts/soak.sh
#   - valgrind memcheck over --once and the service           scripts/valgrind.sh
# Two lanes share the two cores: one builds the fuzz targets and then runs
# them one by one; the other runs the soak, then valgrind, then takes the
# fuzz targets the first lane has not begun. Every target runs, once, for
# its full time.
# Installs what it needs with apt-get when run as root. The soak and valgrind
# runs need root (network namespaces); without it they are skipped with the
# reason, and the hook fails only on a real fault.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

PROVING_PACKAGES=(clang libclang-rt-14-dev valgrind iproute2 util-linux python3 python3-dnspython)
ensure_debian_packages "${BUILD_PACKAGES[@]}" "${PROVING_PACKAGES[@]}"

start=$(date +%s)
logs=$(mktemp -d /tmp/corvos-proving.XXXXXX)
seconds=${FUZZ_SECONDS:-20}
targets=$(cd fuzz && ls ./*_fuzz.cc | sed 's|^\./||; s|\.cc$||')

# The daemon the soak and valgrind runs use (the dev build, as the tests).
cmake --preset dev >/dev/null
cmake --build build/dev -j2 --target corvos-discovery >/dev/null

# A target belongs to the lane that makes its directory first.
claims=$logs/claims
mkdir "$claims"
fuzz_lane() {
  local lane=$1 t status=0
  for t in $targets; do
    mkdir "$claims/$t" 2>/dev/null || continue
    FUZZ_BUILD=skip timeout $((seconds * 3 + 60)) scripts/fuzz.sh "$seconds" "$t" \
      >"$logs/fuzz-$t.txt" 2>&1 || { status=1; echo "$t" >>"$logs/fuzz-failed"; }
    echo "lane $lane" >>"$logs/fuzz-$t.txt"
  done
  return "$status"
}

(
  FUZZ_BUILD=only timeout 600 scripts/fuzz.sh "$seconds" >"$logs/fuzz-build.txt" 2>&1 || exit 2
  touch "$logs/fuzz-built"
  fuzz_lane 1
) &
lane1=$!

soak_status=0
timeout 150 scripts/soak.sh "${SOAK_SECONDS:-60}" >"$logs/soak.txt" 2>&1 || soak_status=$?
valgrind_status=0
timeout 240 scripts/valgrind.sh >"$logs/valgrind.txt" 2>&1 || valgrind_status=$?
lane2=0
while [[ ! -e $logs/fuzz-built ]] && kill -0 "$lane1" 2>/dev/null; do sleep 1; done
[[ ! -e $logs/fuzz-built ]] || fuzz_lane 2 || lane2=$?
fuzz_status=0
wait "$lane1" || fuzz_status=$?
[[ $lane2 -eq 0 ]] || fuzz_status=1

echo "=== fuzz"
cat "$logs/fuzz-build.txt"
for t in $targets; do
  [[ -e $logs/fuzz-$t.txt ]] || { echo "$t: did not run"; fuzz_status=1; continue; }
  # The table's line for the target (fuzz.sh prints a header first).
  sed -n '2,$p' "$logs/fuzz-$t.txt"
done
for part in soak valgrind; do
  echo "=== $part"
  cat "$logs/$part.txt"
done
status=0
for part in fuzz:$fuzz_status soak:$soak_status valgrind:$valgrind_status; do
  name=${part%%:*} code=${part##*:}
  case $code in
    0) echo "proving: $name passed" ;;
    77) echo "proving: $name skipped" ;;
    *) echo "proving: $name FAILED (status $code)"; status=1 ;;
  esac
done
echo "proving: $(( $(date +%s) - start )) s in all; logs in $logs"
exit "$status"
