#!/usr/bin/env bash
# CI hook for the proving runs, in their short variants:
#   - every fuzz target for FUZZ_SECONDS (default 20) each   scripts/fuzz.sh
#   - the fault-and-soak run for SOAK_SECONDS (default 60)    scripts/soak.sh
#   - valgrind memcheck over --once and the service           scripts/valgrind.sh
# The fuzzing runs beside the other two (it needs one core, they mostly
# sleep), so the whole hook stays within about seven minutes on two cores.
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

# The daemon the soak and valgrind runs use (the dev build, as the tests).
cmake --preset dev >/dev/null
cmake --build build/dev -j2 --target corvos-discovery >/dev/null

timeout 420 scripts/fuzz.sh "${FUZZ_SECONDS:-20}" >"$logs/fuzz.txt" 2>&1 &
fuzz_pid=$!

status=0
soak_status=0
timeout 150 scripts/soak.sh "${SOAK_SECONDS:-60}" >"$logs/soak.txt" 2>&1 || soak_status=$?
valgrind_status=0
timeout 120 scripts/valgrind.sh >"$logs/valgrind.txt" 2>&1 || valgrind_status=$?
fuzz_status=0
wait "$fuzz_pid" || fuzz_status=$?

for part in fuzz soak valgrind; do
  echo "=== $part"
  cat "$logs/$part.txt"
done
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
