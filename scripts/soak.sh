#!/usr/bin/env bash
# Fault-and-soak run: the real daemon on a board in network namespaces
# (tests/netns/board_sandbox.sh) for a given time, under a request flood,
# button and identity-file churn, route loss, signals and a closed standard
# output; see scripts/soak_driver.py for what is done and checked.
#
# Usage: scripts/soak.sh [SECONDS] [DAEMON]
#   SECONDS  how long the daemon runs (default 60)
#   DAEMON   the corvos-discovery binary (default: build/dev/..., built if missing)
# Environment: SOAK_INTERVAL (periodic burst interval, default 5 s),
#   SOAK_RATE (flood datagrams per second, default 4000), SANDBOX.
# Needs root; exits 77 with the reason otherwise. Keeps the daemon's log,
# standard error and samples in a directory it names at the end.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
daemon=${2:-$here/build/dev/src/bin/corvos_discovery/corvos-discovery}
daemon=$(realpath -m "$daemon")
cd "$here"
SANDBOX=${SANDBOX:-$here/tests/netns/board_sandbox.sh}
source "$here/scripts/lib/netns.sh"

netns_require_root "the soak run"
if [[ ! -x $daemon && $# -lt 2 ]]; then
  cmake --preset dev >/dev/null
  cmake --build build/dev -j2 --target corvos-discovery >/dev/null
fi
[[ -x $daemon ]] || { echo "no daemon at $daemon" >&2; exit 2; }
command -v nsenter >/dev/null || { echo "nsenter (util-linux) is missing" >&2; exit 2; }

workdir=$(mktemp -d /tmp/corvos-soak.XXXXXX)
# The board is torn down however the run ends, also when the driver is
# killed before it can do so itself. The driver runs in the background so
# that INT and TERM reach this shell's traps at once.
name=soak$$
driver=""
teardown() {
  if [[ -n $driver ]]; then
    kill -TERM "$driver" 2>/dev/null || true
    wait "$driver" 2>/dev/null || true
  fi
  "$SANDBOX" down "$name" >/dev/null 2>&1
}
netns_cleanup_hook teardown
status=0
python3 "$here/scripts/soak_driver.py" --daemon "$daemon" --sandbox "$SANDBOX" --name "$name" \
  --seconds "$seconds" --interval "${SOAK_INTERVAL:-5}" --rate "${SOAK_RATE:-4000}" \
  --workdir "$workdir" &
driver=$!
wait "$driver" || status=$?
driver=""
echo "soak: log, standard error and samples in $workdir"
exit "$status"
