#!/usr/bin/env bash
# CI hook for the farm simulation: 20 boards (the release build) for 30 s at
# a 5 s interval, with --check. It fails when a board answers another
# board's announcements, when a board leaves an operator's probe unanswered
# for more than 1.5 s, when a board's listening socket drops a datagram, or
# when a daemon dies. Then, on a farm of its own, one `corvos-find --json`
# run as an unprivileged user must list every board with every column.
# Without root it is skipped with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/packages.sh

FARM_PACKAGES=(iproute2 util-linux python3)
ensure_debian_packages "${BUILD_PACKAGES[@]}" "${FARM_PACKAGES[@]}"

if [[ $(id -u) -ne 0 ]]; then
  echo "farm: skipped (needs root for network namespaces)"
  exit 0
fi
cmake --preset release >/dev/null
cmake --build build/release -j2 --target corvos-discovery corvos-find >/dev/null
timeout 300 scripts/farm.sh --boards "${FARM_BOARDS:-20}" --seconds "${FARM_SECONDS:-30}" --interval 5 \
  --prefix farmci --check
timeout 300 scripts/measure-find.py --check --boards "${FARM_BOARDS:-20}" --prefix farmcif \
  --find build/release/src/bin/corvos_find/corvos-find --daemon build/release/src/bin/corvos_discovery/corvos-discovery
