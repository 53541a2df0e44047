#!/usr/bin/env bash
# Builds and runs every test: first the dev build (warnings are errors) with
# all test labels, then the AddressSanitizer + UndefinedBehaviorSanitizer
# build with the labels in ASAN_LABELS. Installs missing Debian packages
# (scripts/packages.sh) when run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

# Labels: unit (in-process), e2e (the real binary, no root), netns (root,
# network namespaces; skipped with a reason when not root).
ASAN_LABELS="${ASAN_LABELS:-unit|e2e|netns}"
JOBS="$(nproc 2>/dev/null || echo 2)"

ensure_debian_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"

cmake --preset dev
cmake --build build/dev -j "$JOBS"
ctest --test-dir build/dev --output-on-failure

cmake --preset asan
cmake --build build/asan -j "$JOBS"
ctest --test-dir build/asan --output-on-failure -L "$ASAN_LABELS"
