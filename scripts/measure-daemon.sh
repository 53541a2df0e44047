#!/usr/bin/env bash
# Measures the running daemon on a board-like pair of network namespaces:
#   - system calls per idle loop pass, without and with a recovery button
#     (strace -c over 10 s),
#   - the resident set size when idle (VmRSS),
#   - CPU time per 1,000 answered IP Reporter requests under a flood from the
#     lan side.
# Needs root, iproute2, util-linux (unshare), strace and python3.
# Usage: scripts/measure-daemon.sh [path/to/corvos-discovery]
set -eu
source "$(dirname "$0")/lib/netns.sh"

bin=$(realpath "${1:-build/dev/src/bin/corvos_discovery/corvos-discovery}")
[ -x "$bin" ] || { echo "no daemon at $bin" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "measuring needs root (network namespaces)" >&2; exit 1; }

board=$(netns_owned_name cdm board)
lan=$(netns_owned_name cdm lan)
work=$(mktemp -d)
launcher=""

stop_daemon() {
  if [ -n "$launcher" ]; then
    # unshare ignores SIGTERM while it waits; its end kills the daemon
    # (--kill-child).
    kill -KILL "$launcher" 2>/dev/null || true
    wait "$launcher" 2>/dev/null || true
    launcher=""
  fi
}
cleanup() {
  stop_daemon
  rm -rf "$work"
}
netns_cleanup_hook cleanup
netns_sweep_stale cdm
netns_cleanup_on_exit "$board" "$lan"

# The board: eth0 with a fixed MAC and 198.51.100.10/24, a default route via
# the lan side at 198.51.100.1.
netns_create "$board"
netns_create "$lan"
netns_veth "$board" eth0 "$lan" lan0 02:00:5e:10:00:0a
netns_address "$board" eth0 198.51.100.10/24
netns_address "$lan" lan0 198.51.100.1/24
ip -n "$board" route add default via 198.51.100.1

mkdir -p "$work/class/net" "$work/class/gpio/gpio5"
echo 1 > "$work/class/gpio/gpio5/value"

# Starts the daemon in the board namespace with its own process list and a
# scratch /sys/class that holds the namespace's net directory and a GPIO
# value file; sets $launcher and $daemon.
start_daemon() {
  ip netns exec "$board" unshare --mount --pid --fork --kill-child --mount-proc \
    sh -c 'mount --bind /sys/class/net "$0/net" && mount --rbind "$0" /sys/class && exec "$@"' \
    "$work/class" "$bin" "$@" \
    > "$work/daemon.log" 2>&1 &
  launcher=$!
  daemon=""
  for _ in $(seq 50); do
    sleep 0.1
    # The launcher is ip netns exec, which becomes unshare; its one child
    # becomes the daemon.
    child=$(cat "/proc/$launcher/task/$launcher/children" 2>/dev/null || true)
    child=${child% }
    if [ -n "$child" ] && [ "$(readlink "/proc/$child/exe" 2>/dev/null)" = "$bin" ]; then
      daemon=$child
      break
    fi
  done
  [ -n "$daemon" ] || { echo "the daemon did not start" >&2; cat "$work/daemon.log" >&2; exit 1; }
}

idle_syscalls() {
  label=$1
  shift
  start_daemon "$@"
  sleep 2  # past the start-up burst
  timeout -s INT 10 strace -c -q -p "$daemon" -o "$work/strace.txt" || true
  passes=$(awk '$NF == "clock_nanosleep" || $NF == "nanosleep" { print $4 }' "$work/strace.txt")
  total=$(awk '$NF == "total" { print $4 }' "$work/strace.txt")
  echo "== idle, $label: $total system calls in 10 s, ${passes:-?} passes"
  awk -v p="${passes:-0}" 'NR > 2 && $NF != "total" && $1 !~ /^-/ && p > 0 {
      printf "   %-16s %6d calls  %.2f per pass\n", $NF, $4, $4 / p }' "$work/strace.txt"
  [ -n "${passes:-}" ] && awk -v t="$total" -v p="$passes" 'BEGIN { printf "   %.2f system calls per pass\n", t / p }'
}

idle_syscalls "no button"
grep VmRSS "/proc/$daemon/status" | sed 's/^/== idle /'
stop_daemon
idle_syscalls "button on GPIO 5" --button-gpio 5
stop_daemon

# The flood: the lan side sends requests as fast as it can for 15 s; the
# daemon answers at most 16 per pass.
start_daemon
sleep 2
cpu_before=$(cut -d' ' -f1 "/proc/$daemon/schedstat")
answered_before=$(grep -c "answered IP Reporter discovery request" "$work/daemon.log" || true)
ip netns exec "$lan" python3 - <<'PY'
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setblocking(False)
end = time.monotonic() + 15
sent = 0
while time.monotonic() < end:
    try:
        s.sendto(b"ipreporter", ("198.51.100.10", 14235))
        sent += 1
    except BlockingIOError:
        pass
    try:
        while True:
            s.recv(2048)
    except BlockingIOError:
        pass
    if sent % 64 == 0:
        time.sleep(0.005)
print(f"== flood: {sent} requests sent in 15 s")
PY
cpu_after=$(cut -d' ' -f1 "/proc/$daemon/schedstat")
answered_after=$(grep -c "answered IP Reporter discovery request" "$work/daemon.log" || true)
awk -v c=$((cpu_after - cpu_before)) -v n=$((answered_after - answered_before)) 'BEGIN {
    printf "== flood: %d requests answered, %.1f ms CPU, %.1f ms CPU per 1,000 answered\n",
           n, c / 1e6, (n > 0 ? c / 1e6 / n * 1000 : 0) }'
grep VmRSS "/proc/$daemon/status" | sed 's/^/== after the flood /'
stop_daemon
