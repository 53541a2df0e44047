#!/bin/bash
# A mining board in namespaces, for end-to-end runs of corvos-discovery.
#
#   board_sandbox.sh up NAME [--no-route] [--mac MAC]
#   board_sandbox.sh exec NAME [--corvd] [--] COMMAND [ARG...]
#   board_sandbox.sh lan NAME [--] COMMAND [ARG...]
#   board_sandbox.sh dir NAME
#   board_sandbox.sh ps NAME             # host pid and name of each board process
#   board_sandbox.sh down NAME
#   board_sandbox.sh gc
#   board_sandbox.sh shell NAME          # up, an interactive shell on the board, down
#
# "up" creates two network namespaces, NAME-board and NAME-lan, joined by a
# veth pair: the board end is eth0 (MAC 02:ab:cd:ef:00:01 unless --mac says
# otherwise, 192.0.2.10/24, default route via the lan end), the lan end is
# lan0 (192.0.2.1/24, plus 198.51.100.7/32 as an off-link address). With
# --no-route eth0 stays down, without addresses and without a default route.
# It also creates a state directory (printed by "dir") holding:
#   etc/upper/   the upper layer of the board's /etc: write the identity files
#                here (etc/upper/corvos/model, etc/upper/hostname, ...)
#   gpio/        the board's /sys/class/gpio (gpio17/value, ...)
#   bin/corvd    a copy of sleep, so a running "corvd" can be simulated
#   net/         absent; when a test creates it, it is the board's
#                /sys/class/net in place of the real one
#
# "exec" runs COMMAND inside the board: in NAME-board, in new mount and pid
# namespaces with their own /proc, /etc overlaid with etc/upper, a fresh sysfs
# for the namespace's own interfaces and gpio/ bound on /sys/class/gpio. With
# --corvd a process named corvd runs beside COMMAND. The exit status is
# COMMAND's. The board's mounts live only in that mount namespace, and
# killing the exec process (any signal) kills everything in its pid namespace.
#
# "down" kills every process left in the two namespaces, deletes them and
# removes the state directory; it is safe to call more than once and on a
# half-built sandbox. "gc" tears down sandboxes whose creator has gone.
#
# State directories live under $CORVOS_SANDBOX_ROOT (default
# /tmp/corvos-sandbox). Everything here needs root.
set -Eeuo pipefail

# The namespace helpers shared with the soak, the farm and the measuring scripts.
source "$(dirname "$(realpath "${BASH_SOURCE[0]}")")/../../scripts/lib/netns.sh"

ROOT=${CORVOS_SANDBOX_ROOT:-/tmp/corvos-sandbox}
BOARD_MAC_DEFAULT=02:ab:cd:ef:00:01
LAN_MAC=02:00:00:00:00:fe
BOARD_IP=192.0.2.10
LAN_IP=192.0.2.1
OFFLINK_IP=198.51.100.7

die() {
  echo "board_sandbox: $*" >&2
  exit 2
}

usage() {
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

check_name() {
  [[ $1 =~ ^[A-Za-z0-9_.-]{1,40}$ ]] || die "bad sandbox name: '$1'"
}

state_dir() { echo "$ROOT/$1"; }

cmd_down() {
  local name=$1 dir status=0
  check_name "$name"
  dir=$(state_dir "$name")
  netns_destroy "$name-board" "$name-lan" || status=$?
  rm -rf -- "$dir"
  return "$status"
}

cmd_up() {
  local name=$1 no_route=0 mac=$BOARD_MAC_DEFAULT dir board lan
  shift
  check_name "$name"
  while [[ $# -gt 0 ]]; do
    case $1 in
      --no-route) no_route=1 ;;
      --mac) mac=${2:?--mac needs a value}; shift ;;
      *) die "up: unknown option $1" ;;
    esac
    shift
  done
  dir=$(state_dir "$name")
  board=$name-board
  lan=$name-lan
  if netns_exists "$board" || netns_exists "$lan" || [[ -e $dir ]]; then
    die "sandbox $name exists already"
  fi
  # A half-built sandbox is torn down again.
  trap "cmd_down $name" ERR

  mkdir -p "$dir/etc/upper" "$dir/etc/work" "$dir/gpio" "$dir/bin" "$dir/mnt/sysclass"
  cp "$(command -v sleep)" "$dir/bin/corvd"
  echo "${SANDBOX_OWNER:-$PPID}" >"$dir/owner"

  netns_create "$board"
  netns_create "$lan"
  netns_veth "$board" eth0 "$lan" lan0 "$mac" "$LAN_MAC"
  netns_address "$lan" lan0 "$LAN_IP/24"
  ip -n "$lan" addr add "$OFFLINK_IP/32" dev lan0
  if [[ $no_route -eq 0 ]]; then
    netns_address "$board" eth0 "$BOARD_IP/24"
    ip -n "$board" route add default via "$LAN_IP"
    # The veth reports its carrier a moment after both ends are up.
    netns_wait_up "$board" eth0 || true
  fi
  trap - ERR
}

# Runs as pid 1 of the board's pid namespace, inside its private mount
# namespace: builds the board's view of /etc and /sys, then runs the command.
# Arguments: state directory, 1 to start corvd, the command.
BOARD_INIT='
set -e
dir=$1 corvd=$2
shift 2
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$dir/etc/upper,workdir=$dir/etc/work" /etc
# A sysfs of this network namespace, so /sys/class/net lists the board
# own interfaces (the kernel refuses to stack one sysfs on itself: detach
# whatever is there first).
umount -l /sys 2>/dev/null || true
mount -t sysfs sysfs /sys
if [ ! -d /sys/class/gpio ]; then
  # No GPIO class on this kernel: a tmpfs /sys/class with the net class
  # bound back in (the only other class a board reads), and a directory for
  # gpio. /sys/devices, where the net entries point, stays the real one.
  mount --bind /sys/class "$dir/mnt/sysclass"
  mount -t tmpfs -o mode=0755 sandbox-class /sys/class
  mkdir /sys/class/net /sys/class/gpio
  mount --bind "$dir/mnt/sysclass/net" /sys/class/net
fi
mount --bind "$dir/gpio" /sys/class/gpio
# A fixture of the net class, when the test wrote one (net/<name>/address):
# it stands for the interfaces the board lists.
if [ -d "$dir/net" ]; then
  mount --bind "$dir/net" /sys/class/net
fi
if [ "$corvd" = 1 ]; then
  "$dir/bin/corvd" 86400 </dev/null >/dev/null 2>&1 &
fi
set +e
"$@"
'

cmd_exec() {
  local name=$1 corvd=0 dir
  shift
  check_name "$name"
  while [[ $# -gt 0 ]]; do
    case $1 in
      --corvd) corvd=1; shift ;;
      --) shift; break ;;
      *) break ;;
    esac
  done
  [[ $# -gt 0 ]] || die "exec: no command"
  dir=$(state_dir "$name")
  [[ -d $dir ]] && netns_exists "$name-board" || die "no sandbox $name"
  exec ip netns exec "$name-board" \
    unshare --mount --pid --fork --kill-child --mount-proc --propagation private \
    /bin/sh -c "$BOARD_INIT" board-init "$dir" "$corvd" "$@"
}

cmd_lan() {
  local name=$1
  shift
  check_name "$name"
  [[ ${1:-} == -- ]] && shift
  [[ $# -gt 0 ]] || die "lan: no command"
  netns_exists "$name-lan" || die "no sandbox $name"
  exec ip netns exec "$name-lan" "$@"
}

cmd_ps() {
  local pid
  netns_exists "$1-board" || die "no sandbox $1"
  for pid in $(ip netns pids "$1-board"); do
    echo "$pid $(cat "/proc/$pid/comm" 2>/dev/null)"
  done
}

cmd_gc() {
  local d owner
  [[ -d $ROOT ]] || return 0
  for d in "$ROOT"/*/; do
    [[ -d $d ]] || continue
    d=${d%/}
    owner=$(cat "$d/owner" 2>/dev/null || echo 0)
    if [[ $owner -le 1 ]] || ! kill -0 "$owner" 2>/dev/null; then
      cmd_down "${d##*/}"
    fi
  done
}

cmd_shell() {
  local name=$1
  shift
  SANDBOX_OWNER=$$ cmd_up "$name" "$@"
  trap "cmd_down $name" EXIT
  echo "board $name: state in $(state_dir "$name"); exit the shell to tear it down" >&2
  ip netns exec "$name-board" \
    unshare --mount --pid --fork --kill-child --mount-proc --propagation private \
    /bin/sh -c "$BOARD_INIT" board-init "$(state_dir "$name")" 1 "${SHELL:-/bin/bash}" || true
}

[[ $# -ge 1 ]] || usage
[[ $(id -u) -eq 0 ]] || die "needs root"
command=$1
shift
case $command in
  up) [[ $# -ge 1 ]] || usage; cmd_up "$@" ;;
  down) [[ $# -eq 1 ]] || usage; cmd_down "$1" ;;
  exec) [[ $# -ge 2 ]] || usage; cmd_exec "$@" ;;
  lan) [[ $# -ge 2 ]] || usage; cmd_lan "$@" ;;
  dir) [[ $# -eq 1 ]] || usage; check_name "$1"; state_dir "$1" ;;
  ps) [[ $# -eq 1 ]] || usage; check_name "$1"; cmd_ps "$1" ;;
  gc) cmd_gc ;;
  shell) [[ $# -ge 1 ]] || usage; cmd_shell "$@" ;;
  *) usage ;;
esac
