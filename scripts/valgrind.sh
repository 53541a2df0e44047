#!/usr/bin/env bash
# valgrind memcheck over the real daemon, on a board in network namespaces
# (tests/netns/board_sandbox.sh), so that nothing it sends leaves the machine:
#
#   1. the command line's early exits (--help, a bad argument);
#   2. "--once": one whole burst, then exit;
#   3. the service for a few dozen loop passes (--interval-seconds 2, a
#      recovery button on GPIO 17), answering IP Reporter requests from the
#      lan side, with a button press and a missing value file along the way;
#      then stopped with SIGTERM, as the service has no shutdown of its own.
#
# Each run must report no memcheck error and no definitely, indirectly or
# possibly lost block; the runs that exit by themselves must leave no
# descriptor of their own open (the standard ones are inherited). "Still
# reachable" memory at the SIGTERM is what the running loop holds, not a leak.
#
# Usage: scripts/valgrind.sh [DAEMON]
#   DAEMON  the corvos-discovery binary (default: build/dev/..., built if missing)
# Needs root (network namespaces); exits 77 with the reason otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
daemon=$(realpath -m "${1:-$here/build/dev/src/bin/corvos_discovery/corvos-discovery}")
cd "$here"
SANDBOX=${SANDBOX:-$here/tests/netns/board_sandbox.sh}
seconds=${VALGRIND_SERVICE_SECONDS:-14}

if [[ $(id -u) -ne 0 ]]; then
  echo "skipped: the valgrind runs need root for the board's network namespaces"
  exit 77
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }
[[ -x $SANDBOX ]] || { echo "no board sandbox at $SANDBOX" >&2; exit 2; }
if [[ ! -x $daemon && $# -eq 0 ]]; then
  cmake --preset dev >/dev/null
  cmake --build build/dev -j2 --target corvos-discovery >/dev/null
fi
[[ -x $daemon ]] || { echo "no daemon at $daemon" >&2; exit 2; }

name=vg$$
out=$(mktemp -d /tmp/corvos-valgrind.XXXXXX)
SANDBOX_OWNER=$$ "$SANDBOX" up "$name"
trap '"$SANDBOX" down "$name" || true' EXIT
dir=$("$SANDBOX" dir "$name")
mkdir -p "$dir/etc/upper/corvos" "$dir/gpio/gpio17"
echo s19jpro >"$dir/etc/upper/corvos/model"
echo vg-board >"$dir/etc/upper/hostname"
echo 1 >"$dir/gpio/gpio17/value"

VALGRIND=(valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect,possible
          --errors-for-leak-kinds=definite,indirect,possible --track-fds=yes --error-exitcode=99
          --child-silent-after-fork=yes)
failed=0

# Checks one valgrind log: no error, no lost block, and (when asked) no
# descriptor of the program's own open at exit.
check_log() {
  local label=$1 log=$2 fds=$3 errors lost
  errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | tail -n 1)
  lost=$(grep -E '(definitely|indirectly|possibly) lost: [1-9]' "$log" || true)
  # Descriptors the program opened itself and left open (inherited ones,
  # such as valgrind's own log file, do not count).
  local open
  open=$(awk '/== Open / {pending = 1; next}
              pending { if ($0 !~ /inherited from parent/) n++; pending = 0 }
              END { print n + 0 }' "$log")
  printf '%-44s errors=%s own-fds-open-at-exit=%s %s\n' "$label" "${errors:-?}" "$open" \
    "$(grep -E 'in use at exit' "$log" | sed 's/.*in use at exit: /in use at exit: /' | tail -n 1)"
  if [[ ${errors:-x} != 0 || -n $lost ]]; then
    echo "  FAILED: see $log" >&2
    sed -n '/ERROR SUMMARY/q;/==[0-9]*== [A-Z]/,$p' "$log" | head -n 40 >&2
    failed=1
  fi
  if [[ $fds == std && $open != 0 ]]; then
    echo "  FAILED: descriptors left open at exit, see $log" >&2
    failed=1
  fi
}

# 1. The early exits.
"${VALGRIND[@]}" --log-file="$out/help.log" "$daemon" --help >/dev/null || true
check_log "--help" "$out/help.log" std
"${VALGRIND[@]}" --log-file="$out/badarg.log" "$daemon" --api-port 0 2>/dev/null || true
check_log "--api-port 0" "$out/badarg.log" std

# 2. One burst.
status=0
"$SANDBOX" exec "$name" --corvd -- env NO_COLOR=1 "${VALGRIND[@]}" --log-file="$out/once.log" \
  "$daemon" --once --model "valgrind model" >"$out/once.out" 2>&1 || status=$?
check_log "--once (exit status $status)" "$out/once.log" std
grep -q "discovery burst sent" "$out/once.out" || { echo "  FAILED: --once sent no burst" >&2; failed=1; }
[[ $status -eq 0 ]] || { echo "  FAILED: --once exit status $status" >&2; failed=1; }

# 3. The service: requests, a button press, a missing value file.
"$SANDBOX" exec "$name" --corvd -- env NO_COLOR=1 "${VALGRIND[@]}" --log-file="$out/service.log" \
  "$daemon" --interval-seconds 2 --button-gpio 17 >"$out/service.out" 2>&1 &
runner=$!
for _ in $(seq 1 300); do
  grep -q "listening for Bitmain" "$out/service.out" 2>/dev/null && break
  sleep 0.1
done
# The requests come from 28 addresses in turn, each asking once a second:
# within every sender's budget.
"$SANDBOX" lan "$name" -- python3 - "$seconds" "$dir/gpio/gpio17/value" <<'PY'
import os, socket, subprocess, sys, time
seconds, value = float(sys.argv[1]), sys.argv[2]
senders = []
for i in range(28):
    subprocess.run(["ip", "addr", "add", "192.0.2.%d/24" % (100 + i), "dev", "lan0"], check=True)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("192.0.2.%d" % (100 + i), 0))
    s.setblocking(False)
    senders.append(s)
start = time.monotonic()
step = 0
while time.monotonic() - start < seconds:
    for n, size in enumerate((0, 1, 36, 511, 512, 600, 9000)):
        senders[(7 * step + n) % len(senders)].sendto(os.urandom(size), ("192.0.2.10", 14235))
    if step == 10:
        open(value, "w").write("0\n")      # press
    elif step == 20:
        open(value, "w").write("1\n")      # release
    elif step == 25:
        os.unlink(value)                   # the value file goes away ...
    elif step == 35:
        open(value, "w").write("0\n")      # ... and comes back pressed
    step += 1
    time.sleep(0.25)
    for s in senders:
        try:
            while s.recv(65536):
                pass
        except BlockingIOError:
            pass
PY
pid=$("$SANDBOX" ps "$name" | awk '$2 ~ /^memcheck/ {print $1}' | head -n 1)
[[ -n $pid ]] && kill -TERM "$pid"
wait "$runner" || true
passes_answered=$(grep -c "answered IP Reporter discovery request" "$out/service.out" || true)
bursts=$(grep -c "discovery burst sent" "$out/service.out" || true)
presses=$(grep -c "recovery-button edge triggered" "$out/service.out" || true)
check_log "service ($bursts bursts, $passes_answered answers, $presses presses)" "$out/service.log" any
[[ $bursts -ge 3 && $passes_answered -ge 20 && $presses -ge 1 ]] ||
  { echo "  FAILED: the service did too little under valgrind, see $out/service.out" >&2; failed=1; }

if [[ $failed -ne 0 ]]; then
  echo "valgrind: FAILED (logs in $out)" >&2
  exit 1
fi
echo "valgrind: no errors, no leaks (logs in $out)"
