#!/usr/bin/env bash
# Farm simulation: N boards on one broadcast segment, each a network
# namespace with its own daemon, plus an operator that probes them.
#
# Usage: scripts/farm.sh [OPTION...] [-- COMMAND [ARG...]]
#   --boards N          boards on the segment (default 20)
#   --seconds S         how long the operator probes, after every board has
#                       started (default 30); the boards run 5 s longer, for
#                       the replies to the last probe
#   --interval S        the daemons' --interval-seconds (default 60)
#   --daemon PATH       the corvos-discovery binary (default: the release
#                       preset's, built when missing)
#   --check             exit 1 when a board answers another board, when a
#                       probe goes unanswered by a board for more than the
#                       limit, when a listening socket drops a datagram, or
#                       when a daemon dies
#   --limit S           seconds within which every board must answer a
#                       probe (default 1.5; reported, and judged by --check)
#   --json FILE         also write the figures as JSON
#   --prefix P          namespace prefix (default farm); the namespaces are
#                       P<pid>-sw, P<pid>-op and P<pid>-b1... so farms never
#                       collide, and stale ones of P (owner gone) are removed
#                       at start
#   --keep              keep the work directory (the daemons' logs)
#
# With a COMMAND the operator does not probe: once every daemon listens,
# COMMAND runs in the operator's namespace with FARM_PLAN (the plan file:
# namespace, address, MAC and host name of each board, one a line) and
# FARM_OPERATOR (the operator's namespace) in its environment; the farm stays
# up until it ends, and its exit status is the farm's.
#
# The segment is a bridge in its own namespace (P<pid>-sw). Board i has eth0
# with MAC 02:fa:00:00:HH:LL and 198.18.HH.LL/16, where HHLL is i + 9, a
# default route via the operator (198.18.0.1, namespace P<pid>-op), and its
# own host name ("board-0001"...) through /etc/netns/<namespace>/hostname.
# The daemons' output goes to the work directory.
#
# Needs root; exits 77 with the reason otherwise. Every namespace and
# process is removed on every way out (also on INT and TERM).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/scripts/lib/netns.sh"

boards=20 seconds=30 interval=60 daemon="" prefix=farm keep=0
driver_args=()
usage() { sed -n '5,30p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [[ $# -gt 0 ]]; do
  case $1 in
    --boards) boards=${2:?}; shift ;;
    --seconds) seconds=${2:?}; shift ;;
    --interval) interval=${2:?}; shift ;;
    --daemon) daemon=${2:?}; shift ;;
    --check) driver_args+=(--check) ;;
    --limit) driver_args+=(--limit "${2:?}"); shift ;;
    --json) driver_args+=(--json "$(realpath -m "${2:?}")"); shift ;;
    --prefix) prefix=${2:?}; shift ;;
    --keep) keep=1 ;;
    -h|--help) usage ;;
    --) shift; [[ $# -gt 0 ]] || usage; driver_args+=(--run "$@"); break ;;
    *) echo "farm: unknown option $1" >&2; usage ;;
  esac
  shift
done
[[ $boards =~ ^[1-9][0-9]*$ && $boards -le 60000 ]] || { echo "farm: --boards must be 1..60000" >&2; exit 2; }
[[ $seconds =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "farm: --seconds must be a number" >&2; exit 2; }
[[ $interval =~ ^[0-9]+$ ]] || { echo "farm: --interval must be a whole number" >&2; exit 2; }
[[ $prefix =~ ^[a-z][a-z0-9]{0,11}$ ]] || { echo "farm: --prefix must be a-z0-9, 1..12 characters" >&2; exit 2; }
netns_require_root "the farm"

if [[ -z $daemon ]]; then
  daemon=$here/build/release/src/bin/corvos_discovery/corvos-discovery
  if [[ ! -x $daemon ]]; then
    (cd "$here" && cmake --preset release >/dev/null && cmake --build build/release -j2 --target corvos-discovery >/dev/null)
  fi
fi
daemon=$(realpath -m "$daemon")
[[ -x $daemon ]] || { echo "farm: no daemon at $daemon" >&2; exit 2; }

# One process may hold a few descriptors per board for a moment.
ulimit -n $((boards * 4 + 256)) 2>/dev/null || true

netns_sweep_stale "$prefix"
base=$(netns_owned_name "$prefix" "")
sw=${base}sw
op=${base}op
workdir=$(mktemp -d /tmp/corvos-farm.XXXXXX)
driver=""

cleanup() {
  if [[ -n $driver ]]; then
    kill -TERM "$driver" 2>/dev/null || true
    wait "$driver" 2>/dev/null || true
  fi
  if [[ $keep -eq 1 ]]; then
    echo "farm: logs in $workdir" >&2
  else
    rm -rf -- "$workdir"
  fi
}
netns_cleanup_hook cleanup

# The namespaces are registered for removal before they are made, so a farm
# stopped half-built leaves nothing behind.
board_ns=()
for ((i = 1; i <= boards; i++)); do board_ns+=("${base}b$i"); done
netns_cleanup_on_exit "$op" "${board_ns[@]}" "$sw"

# The kernel keeps one neighbour (ARP) table and one input backlog for all
# namespaces: N boards that all talk to one another need about N^2 entries
# (the default limit is 1,024, after which packets are dropped before they
# leave), and a broadcast puts N frames into the backlog at once. Both are
# raised for the farm's lifetime when lower, and put back at the end.
need=$((boards * (boards + 2) + 2048))
netns_host_sysctl_at_least net.ipv4.neigh.default.gc_thresh3 "$need"
netns_host_sysctl_at_least net.ipv4.neigh.default.gc_thresh2 "$need"
netns_host_sysctl_at_least net.core.netdev_max_backlog $((boards * 8 > 1000 ? boards * 8 : 1000))

started=$(date +%s.%N)
netns_create "$sw" "$op" "${board_ns[@]}"
netns_bridge "$sw" br0
netns_veth "$op" op0 "$sw" op "02:fa:00:00:00:01"
netns_attach "$sw" op br0
netns_address "$op" op0 198.18.0.1/16
# Limited broadcasts (255.255.255.255) need a route too.
ip -n "$op" route add default dev op0

# Hundreds of boards: a few ip processes per board, not one per command.
plan=$workdir/plan
: >"$plan"
for ((i = 1; i <= boards; i++)); do
  h=$((i + 9))
  printf -v ip '198.18.%d.%d' $((h >> 8)) $((h & 255))
  printf -v mac '02:fa:00:00:%02x:%02x' $((h >> 8)) $((h & 255))
  printf -v host 'board-%04d' "$i"
  echo "${base}b$i $ip $mac $host" >>"$plan"
done
while read -r ns ip mac host; do
  echo "link add p${ns##*-b} type veth peer name eth0 address $mac netns $ns"
  echo "link set p${ns##*-b} master br0 up"
done <"$plan" | netns_batch "$sw"
mkdir -p "${board_ns[@]/#//etc/netns/}"
while read -r ns ip mac host; do
  printf 'addr add %s/16 brd + dev eth0\nlink set eth0 up\nroute add default via 198.18.0.1\n' "$ip" |
    netns_batch "$ns"
  netns_set_hostname "$ns" "$host"
done <"$plan"
netns_wait_up "${base}b$boards" eth0 || true
echo "farm: $boards boards built in $(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }') s" >&2

status=0
/usr/bin/python3 "$here/scripts/farm_driver.py" --plan "$plan" --operator "$op" --daemon "$daemon" \
  --seconds "$seconds" --interval "$interval" --workdir "$workdir" "${driver_args[@]}" &
driver=$!
wait "$driver" || status=$?
driver=""
exit "$status"
