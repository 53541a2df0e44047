# Network-namespace helpers shared by the board sandbox
# (tests/netns/board_sandbox.sh), the soak (scripts/soak.sh), the measuring
# script (scripts/measure-daemon.sh) and the farm (scripts/farm.sh).
#
# Source it from bash. Everything here needs root and iproute2. The functions
# do not change the caller's shell options; they return non-zero on failure,
# so a caller under "set -e" stops at the first one that fails.
#
#   netns_require_root WHAT          exit 77 with the reason when not root
#   netns_exists NS
#   netns_create NS...               namespaces with lo up and IPv6 off
#   netns_destroy NS...              kill their processes, delete them (also
#                                    /etc/netns/NS); fine when they are gone
#   netns_batch NS                   the ip commands on standard input, one a
#                                    line without "ip", in NS (one process)
#   netns_kill NS...                 SIGKILL every process in them but this
#                                    shell and its ancestors, and wait
#   netns_veth NS1 IF1 NS2 IF2 [MAC1 [MAC2]]
#                                    a veth pair, IF1 in NS1 and IF2 in NS2
#   netns_bridge NS BRIDGE           a bridge that forwards at once (no STP)
#   netns_attach NS IF BRIDGE        IF becomes a port of BRIDGE, up
#   netns_address NS IF CIDR         an address with its broadcast; IF up
#   netns_wait_up NS IF              until IF reports its carrier (2 s at most)
#   netns_exec NS COMMAND...         run COMMAND in NS (ip netns exec)
#   netns_set_hostname NS NAME       /etc/hostname as "netns_exec NS" shows it
#   netns_cleanup_on_exit NS...      destroy these namespaces when the shell
#                                    exits, also on INT and TERM
#   netns_cleanup_hook FUNCTION      call FUNCTION first on that exit
#   netns_host_sysctl_at_least KEY VALUE
#                                    raise a machine-wide sysctl (the
#                                    neighbour table's size, say) to VALUE
#                                    when it is lower, until the shell exits
#   netns_owned_name PREFIX SUFFIX   PREFIX, this shell's pid, -SUFFIX: a name
#                                    that netns_sweep_stale knows the owner of
#   netns_sweep_stale PREFIX         destroy the PREFIX<pid>-* namespaces whose
#                                    owning process is gone

netns_require_root() {
  if [[ $(id -u) -ne 0 ]]; then
    echo "skipped: $1 needs root for network namespaces"
    exit 77
  fi
}

netns_exists() { [[ -e /run/netns/$1 ]]; }

NETNS_TOOL=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/netns_tool.py

netns_create() {
  printf 'netns add %s\n' "$@" | ip -batch - || return
  # No IPv6 (no link-local addresses, router solicitations or MLD reports)
  # and lo up, in one process for all of them.
  /usr/bin/python3 "$NETNS_TOOL" setup "$@"
}

netns_batch() {
  ip -n "$1" -batch -
}

# The pids of this shell and of every process above it, blank-separated: a
# namespace's teardown must not kill its own caller when that caller lives
# in it. Read with builtins only, as a farm tears down hundreds.
netns_ancestors() {
  local pid=$$ stat rest out=" "
  while [[ $pid -gt 1 ]]; do
    out+="$pid "
    read -r stat 2>/dev/null <"/proc/$pid/stat" || break
    # comm may hold blanks: the parent is the second field after ") ".
    rest=${stat##*) }
    rest=${rest#* }
    pid=${rest%% *}
    [[ $pid =~ ^[0-9]+$ ]] || break
  done
  echo "$out"
}

# _netns_kill KEEP NS...: as netns_kill, sparing the pids in KEEP.
_netns_kill() {
  local keep=$1 ns pid pids
  shift
  for _ in {1..50}; do
    pids=()
    while read -r ns pid; do
      [[ $keep == *" $pid "* ]] || pids+=("$pid")
    done < <(/usr/bin/python3 "$NETNS_TOOL" pids "$@")
    [[ ${#pids[@]} -eq 0 ]] && return 0
    kill -KILL "${pids[@]}" 2>/dev/null || true
    sleep 0.05
  done
  echo "netns: processes still in $*: ${pids[*]}" >&2
  return 1
}

netns_kill() {
  _netns_kill "$(netns_ancestors)" "$@"
}

netns_destroy() {
  local ns status=0 gone=()
  _netns_kill "$(netns_ancestors)" "$@" || status=1
  for ns in "$@"; do
    netns_exists "$ns" && gone+=("$ns")
    if [[ -n $ns && -d /etc/netns/$ns ]]; then
      rm -rf -- "/etc/netns/$ns"
    fi
  done
  if [[ ${#gone[@]} -gt 0 ]]; then
    printf 'netns del %s\n' "${gone[@]}" | ip -force -batch - || status=1
  fi
  rmdir /etc/netns 2>/dev/null || true
  return "$status"
}

netns_veth() {
  local ns1=$1 if1=$2 ns2=$3 if2=$4 mac1=${5:-} mac2=${6:-}
  ip -n "$ns1" link add "$if1" ${mac1:+address "$mac1"} type veth \
    peer name "$if2" ${mac2:+address "$mac2"} netns "$ns2"
}

netns_bridge() {
  ip -n "$1" link add "$2" type bridge stp_state 0 forward_delay 0 || return
  ip -n "$1" link set "$2" up
}

netns_attach() {
  ip -n "$1" link set "$2" master "$3" up
}

netns_address() {
  ip -n "$1" addr add "$3" brd + dev "$2" || return
  ip -n "$1" link set "$2" up
}

netns_wait_up() {
  local state
  for _ in {1..100}; do
    state=$(ip -n "$1" -o link show dev "$2" 2>/dev/null) || return
    [[ $state == *"state UP"* ]] && return 0
    sleep 0.02
  done
  return 1
}

netns_exec() {
  local ns=$1
  shift
  ip netns exec "$ns" "$@"
}

netns_set_hostname() {
  [[ -d /etc/netns/$1 ]] || mkdir -p "/etc/netns/$1" || return
  printf '%s\n' "$2" >"/etc/netns/$1/hostname"
}

NETNS_CLEANUP=()
NETNS_CLEANUP_HOOK=""
NETNS_SYSCTL_RESTORE=()  # "key old new" triples

_netns_on_exit() {
  local status=$?
  trap - EXIT INT TERM
  if [[ -n $NETNS_CLEANUP_HOOK ]]; then
    "$NETNS_CLEANUP_HOOK" || true
  fi
  if [[ ${#NETNS_CLEANUP[@]} -gt 0 ]]; then
    netns_destroy "${NETNS_CLEANUP[@]}" || true
  fi
  local entry key old new
  for entry in "${NETNS_SYSCTL_RESTORE[@]}"; do
    read -r key old new <<<"$entry"
    # Put back only what nobody has changed since.
    [[ $(sysctl -n "$key" 2>/dev/null) == "$new" ]] && sysctl -qw "$key=$old" >/dev/null 2>&1
  done
  exit "$status"
}

_netns_install_traps() {
  trap _netns_on_exit EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

netns_cleanup_on_exit() {
  NETNS_CLEANUP+=("$@")
  _netns_install_traps
}

netns_cleanup_hook() {
  NETNS_CLEANUP_HOOK=$1
  _netns_install_traps
}

netns_host_sysctl_at_least() {
  local key=$1 want=$2 old
  old=$(sysctl -n "$key") || return
  [[ $old -ge $want ]] && return 0
  sysctl -qw "$key=$want" >/dev/null || return
  NETNS_SYSCTL_RESTORE+=("$key $old $want")
  _netns_install_traps
}

netns_owned_name() {
  echo "$1$$-$2"
}

netns_sweep_stale() {
  local prefix=$1 ns owner stale=()
  for ns in $(ip netns list 2>/dev/null | awk '{print $1}'); do
    [[ $ns == "$prefix"* ]] || continue
    owner=${ns#"$prefix"}
    owner=${owner%%-*}
    [[ $owner =~ ^[0-9]+$ && $ns == "$prefix$owner-"* ]] || continue
    kill -0 "$owner" 2>/dev/null || stale+=("$ns")
  done
  for ns in /etc/netns/"$prefix"*; do
    [[ -d $ns ]] || continue
    ns=${ns##*/}
    owner=${ns#"$prefix"}
    owner=${owner%%-*}
    [[ $owner =~ ^[0-9]+$ ]] || continue
    kill -0 "$owner" 2>/dev/null || netns_exists "$ns" || stale+=("$ns")
  done
  if [[ ${#stale[@]} -gt 0 ]]; then
    echo "netns: removing ${#stale[@]} stale namespaces of $prefix" >&2
    netns_destroy "${stale[@]}"
  fi
}
