#!/usr/bin/env bash
# Builds and runs every test: first the dev build (warnings are errors) with
# all test labels, then the AddressSanitizer + UndefinedBehaviorSanitizer
# build with the labels in ASAN_LABELS, less those in ASAN_EXCLUDE. The
# sanitizer build runs also when a dev test failed; the exit status is
# non-zero when either failed. Installs missing Debian packages
# (scripts/packages.sh) when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

# Labels: unit (in-process), e2e (the real binary, no root), netns (root,
# network namespaces; skipped with a reason when not root). The tests also
# labelled "scripts" check shell scripts and packaging (the init script, the
# unit, the manual page, the farm), not the programs' memory: they run in
# the dev build only.
ASAN_LABELS="${ASAN_LABELS:-unit|e2e|netns}"
ASAN_EXCLUDE="${ASAN_EXCLUDE-scripts}"
JOBS="$(nproc 2>/dev/null || echo 2)"
# Tests run side by side, as many as there are cores: most of the time of a
# namespace test is spent waiting on the daemon's schedule, and each builds
# its own namespaces, so they do not meet. The longest start first (COST).
TEST_JOBS="${TEST_JOBS:-$JOBS}"

ensure_debian_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

status=0
cmake --preset dev
cmake --build build/dev -j "$JOBS"
ctest --test-dir build/dev --output-on-failure -j "$TEST_JOBS" || status=$?

cmake --preset asan
cmake --build build/asan -j "$JOBS"
ctest --test-dir build/asan --output-on-failure -j "$TEST_JOBS" -L "$ASAN_LABELS" ${ASAN_EXCLUDE:+-LE "$ASAN_EXCLUDE"} || status=$?

if [[ $status -ne 0 ]]; then
  echo "test.sh: some tests failed (see above)" >&2
fi
exit "$status"
