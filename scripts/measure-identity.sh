#!/bin/sh
# Measures one identity snapshot: the Google Benchmark figures for the
# 1,000-process worst-case tree and for this machine, then the system calls of
# one snapshot of each, counted with strace -c over N snapshots minus the
# start-up and tree set-up of a one-snapshot run, divided by N.
#
#   scripts/measure-identity.sh [BUILD_DIR] [N]      (defaults: build/dev 100)
set -eu

build=${1:-build/dev}
n=${2:-100}
bench="$build/bench/corvos_bench"
driver="$build/bench/identity_snapshot"
for tool in "$bench" "$driver"; do
  [ -x "$tool" ] || { echo "missing $tool: build $build first" >&2; exit 1; }
done
command -v strace >/dev/null || { echo "strace is not installed" >&2; exit 1; }

"$bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Calls per system call of one snapshot, and their total.
per_snapshot() {
  strace -f -c -o "$work/one" "$driver" "$@" --count 1 >/dev/null
  strace -f -c -o "$work/many" "$driver" "$@" --count $((n + 1)) >/dev/null
  awk -v n="$n" '
    $1 ~ /^[0-9.]+$/ && $NF != "total" { calls[FILENAME == ARGV[1] ? "one" : "many", $NF] = $4; names[$NF] = 1 }
    END {
      for (s in names) {
        d = (calls["many", s] - calls["one", s]) / n
        if (d >= 0.05) { printf "  %-14s %8.1f\n", s, d; total += d }
      }
      printf "  %-14s %8.1f\n", "total", total
    }' "$work/one" "$work/many" | sort -k2 -n -r
}

echo
echo "system calls of one snapshot, 1,000-process tree without corvd ($n snapshots):"
per_snapshot --worst-case
echo
echo "system calls of one snapshot, this machine ($(ls /proc | grep -c '^[0-9]*$') processes, $n snapshots):"
per_snapshot --root /
