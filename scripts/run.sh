#!/usr/bin/env bash
# Builds the daemon (Release) and runs it in the foreground; arguments are
# passed on, e.g. ./scripts/run.sh --once. Build output goes to standard
# error, so standard output carries only the daemon's own lines.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

{
  ensure_debian_packages "${BUILD_PACKAGES[@]}"
  cmake --preset release
  cmake --build build/release -j "$(nproc 2>/dev/null || echo 2)"
} >&2

exec build/release/src/bin/corvos_discovery/corvos-discovery "$@"
