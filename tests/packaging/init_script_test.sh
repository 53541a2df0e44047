#!/bin/bash
# The shipped BusyBox/SysV init script and systemd unit, run for real on a
# BusyBox board: a directory holding only a static busybox with its applet
# links, the daemon (with the shared libraries it needs, if any) at the path
# the script names, the configured init script and defaults file, and a
# busybox syslogd. It runs under chroot in fresh mount, pid and network
# namespaces (/proc is the namespace's own, the network a veth pair with a
# default route), so every process it starts ends with it.
#
#   init_script_test.sh --daemon PATH --init PATH --defaults PATH --unit PATH CASE
#
# CASE is one of: lifecycle, killed_daemon, killed_supervisor, quoted_options,
# failed_start, privileges, unit. Needs root and Debian's busybox-static;
# otherwise exits 77 (skipped) and says why.
set -euo pipefail
[ -z "${INIT_TEST_TRACE-}" ] || set -x

die() { echo "init_script_test: $*" >&2; exit 2; }

daemon= init= defaults= unit= case_name= inside=
while [ $# -gt 0 ]; do
  case $1 in
    --daemon) daemon=$2; shift 2 ;;
    --init) init=$2; shift 2 ;;
    --defaults) defaults=$2; shift 2 ;;
    --unit) unit=$2; shift 2 ;;
    --inside) inside=$2; shift 2 ;;
    -*) die "unknown option $1" ;;
    *) case_name=$1; shift ;;
  esac
done
[ -n "$daemon" ] && [ -n "$init" ] && [ -n "$defaults" ] && [ -n "$unit" ] && [ -n "$case_name" ] ||
  die "usage: $0 --daemon PATH --init PATH --defaults PATH --unit PATH CASE"

# The paths the configured init script uses, as it names them.
script_value() { sed -n "s/^$1=//p" "$init" | head -1; }
DAEMON=$(script_value DAEMON)
DEFAULTS=$(script_value DEFAULTS)
PIDFILE=$(script_value PIDFILE)
DAEMON_PIDFILE=$(script_value DAEMON_PIDFILE)
INIT=/etc/init.d/corvos-discovery
[ -n "$DAEMON" ] && [ -n "$DEFAULTS" ] && [ -n "$PIDFILE" ] && [ -n "$DAEMON_PIDFILE" ] ||
  die "$init does not name DAEMON, DEFAULTS, PIDFILE and DAEMON_PIDFILE"

# ------------------------------------------------------------------ outside
if [ -z "$inside" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "SKIP: needs root (chroot, mount, pid and network namespaces)"
    exit 77
  fi
  busybox=$(command -v busybox || true)
  if [ -z "$busybox" ] || ldd "$busybox" >/dev/null 2>&1; then
    echo "SKIP: needs a static busybox (Debian's busybox-static; scripts/packages.sh installs it)"
    exit 77
  fi
  for tool in unshare chroot ip python3; do
    command -v "$tool" >/dev/null || { echo "SKIP: needs $tool"; exit 77; }
  done

  root=$(mktemp -d /tmp/corvos-initscript.XXXXXX)
  trap 'rm -rf "$root"' EXIT
  chmod 755 "$root"
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc/init.d,dev,proc,tmp,var/log}
  chmod 1777 "$root/tmp"
  cp "$busybox" "$root/bin/busybox"
  # One process for the few hundred links.
  "$busybox" --list-full | python3 -c '
import os, sys
root = sys.argv[1]
for applet in sys.stdin.read().split():
    path = os.path.join(root, applet)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if not os.path.lexists(path):
        os.symlink("/bin/busybox", path)
' "$root"
  touch "$root/dev/null"
  printf 'root:x:0:0:root:/:/bin/sh\nnobody:x:65534:65534:nobody:/:/bin/false\n' >"$root/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$root/etc/group"

  # Copies a program and the shared libraries it loads (none when static).
  install_program() {
    local from=$1 to=$2 lib
    mkdir -p "$root$(dirname "$to")"
    cp "$from" "$root$to"
    while read -r lib; do
      [ -z "$lib" ] || [ -e "$root$lib" ] || { mkdir -p "$root$(dirname "$lib")"; cp -L "$lib" "$root$lib"; }
    done < <(ldd "$from" 2>/dev/null | grep -o '/[^ ]*' || true)
  }
  install_program "$daemon" "$DAEMON"
  # util-linux's setpriv, where a case asks for it (setpriv.here in the board).
  install_program "$(command -v setpriv)" /opt/util-linux/setpriv
  mkdir -p "$root$(dirname "$DEFAULTS")" "$root$(dirname "$PIDFILE")" "$root$(dirname "$DAEMON_PIDFILE")"
  cp "$init" "$root$INIT"
  chmod 755 "$root$INIT"
  cp "$defaults" "$root$DEFAULTS"
  cp "$unit" "$root/unit.service"

  status=0
  unshare --mount --pid --fork --net --mount-proc="$root/proc" -- \
    "$0" --inside "$root" --daemon "$daemon" --init "$init" --defaults "$defaults" --unit "$unit" \
    "$case_name" || status=$?
  exit "$status"
fi

# ------------------------------------------------------------------ inside
root=$inside
mount --bind /dev/null "$root/dev/null"
ip link set lo up
# The far end stays down: what the board sends goes nowhere, and the board's
# address is the source of its default route.
ip link add board0 type veth peer name lan0
ip addr add 192.0.2.10/24 dev board0
ip link set board0 up
ip route add default via 192.0.2.1 dev board0 onlink

# Runs a command in the board with a clean environment.
board() {
  chroot "$root" /usr/bin/env -i PATH=/bin:/sbin:/usr/bin:/usr/sbin HOME=/ "$@" </dev/null
}

board /sbin/syslogd -n -O /var/log/messages &
# Until syslogd listens (a loaded machine may take a while to start it).
for _ in $(seq 300); do [ -S "$root/dev/log" ] && break; sleep 0.1; done
[ -S "$root/dev/log" ] || die "syslogd did not start"

failures=0
fail() {
  failures=$((failures + 1))
  echo "FAIL: $*"
}
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

# init ACTION: runs the init script; its output in $out, its status in $rc.
rc=0 out=
init() {
  rc=0
  out=$(board "$INIT" "$1" 2>&1) || rc=$?
  printf '$ %s %s  -> %s\n%s\n' "$INIT" "$1" "$rc" "$(sed 's/^/    /' <<<"$out")"
}

# The pids in the board running the daemon / its supervisor, one line each.
# Builtins only: these run in loops, on machines that may be busy.
daemons() {
  local dir
  for dir in "$root"/proc/[0-9]*; do
    [ "$dir/exe" -ef "$root$DAEMON" ] && echo "${dir##*/}"
  done
  return 0
}
# The supervisor: the script's "supervise" run, not one of its subshells
# (they have the same command line).
runs_supervise() {
  local -a argv=()
  mapfile -d '' argv 2>/dev/null <"$root/proc/$1/cmdline" || return 1
  [ "${#argv[@]}" -ge 2 ] && [ "${argv[-1]}" = supervise ] && [[ ${argv[-2]} == *corvos-discovery ]]
}
parent_of() {
  local stat
  read -r stat 2>/dev/null <"$root/proc/$1/stat" || return 1
  stat=${stat##*) }
  stat=${stat#* }
  echo "${stat%% *}"
}
supervisors() {
  local dir
  for dir in "$root"/proc/[0-9]*; do
    runs_supervise "${dir##*/}" || continue
    runs_supervise "$(parent_of "${dir##*/}")" || echo "${dir##*/}"
  done
  return 0
}
count() {
  local -a lines
  mapfile -t lines < <("$@")
  echo "${#lines[@]}"
}
# wait_until SECONDS COMMAND...: true once COMMAND succeeds.
wait_until() {
  local tries=$(($1 * 10))
  shift
  while [ "$tries" -gt 0 ]; do
    "$@" && return 0
    sleep 0.1
    tries=$((tries - 1))
  done
  return 1
}
one_daemon_one_supervisor() {
  [ "$(count daemons)" = 1 ] && [ "$(count supervisors)" = 1 ]
}
nothing_runs() {
  [ "$(count daemons)" = 0 ] && [ "$(count supervisors)" = 0 ]
}
rc_is() { [ "$rc" = "$1" ]; }
out_has() { grep -qF -- "$1" <<<"$out"; }
logged() { grep -qF -- "$1" "$root/var/log/messages" 2>/dev/null; }

# The board's defaults file: the shipped one plus the lines given.
set_defaults() {
  {
    cat "$root$DEFAULTS.shipped" 2>/dev/null || { cp "$root$DEFAULTS" "$root$DEFAULTS.shipped"; cat "$root$DEFAULTS"; }
    echo "CORVOS_DISCOVERY_RESPAWN_DELAY=1"
    printf '%s\n' "$@"
  } >"$root$DEFAULTS.new"
  mv "$root$DEFAULTS.new" "$root$DEFAULTS"
}
# The daemon's arguments, one a line.
daemon_argv() { tr '\0' '\n' <"$root/proc/$1/cmdline"; }

case_lifecycle() {
  set_defaults
  init status
  check "status before start: not running (3)" rc_is 3
  init start
  check "start succeeds and says done" eval 'rc_is 0 && out_has "Starting corvos-discovery: done"'
  check "one daemon under one supervisor" one_daemon_one_supervisor
  local first
  first=$(daemons)
  init status
  check "status: running (0)" eval 'rc_is 0 && out_has "is running (pid $first"'
  init start
  check "start while running: already running, nothing new" \
    eval 'rc_is 0 && out_has "already running" && one_daemon_one_supervisor && [ "$(daemons)" = "$first" ]'
  init restart
  check "restart: a new daemon, still one" \
    eval 'rc_is 0 && out_has "done" && one_daemon_one_supervisor && [ "$(daemons)" != "$first" ]'
  init stop
  check "stop: nothing left" eval 'rc_is 0 && nothing_runs'
  check "stop removes the pid files" eval '[ ! -e "$root$PIDFILE" ] && [ ! -e "$root$DAEMON_PIDFILE" ]'
  init status
  check "status after stop: not running (3)" rc_is 3
  init stop
  check "stop when stopped succeeds" rc_is 0
}

case_killed_daemon() {
  set_defaults
  init start
  local daemon supervisor
  daemon=$(daemons) supervisor=$(supervisors)
  kill -KILL "$daemon"
  check "the supervisor starts a killed daemon again" \
    wait_until 10 eval '[ "$(count daemons)" = 1 ] && [ "$(daemons)" != "$daemon" ]'
  check "under the same supervisor" eval '[ "$(supervisors)" = "$supervisor" ]'
  check "the restart is logged" wait_until 10 logged "exited with status 137; starting again in 1s"
  init stop
  check "stop: nothing left" eval 'rc_is 0 && nothing_runs'
}

case_killed_supervisor() {
  set_defaults
  init start
  local daemon
  daemon=$(daemons)
  kill -KILL "$(supervisors)"
  check "the daemon outlives its killed supervisor" \
    wait_until 5 eval '[ "$(count supervisors)" = 0 ] && [ "$(daemons)" = "$daemon" ]'
  init status
  check "status: running without its supervisor (0)" \
    eval 'rc_is 0 && out_has "running without its supervisor (pid $daemon)"'
  init start
  check "start starts no second supervisor or daemon" \
    eval 'rc_is 0 && out_has "already running" && [ "$(count supervisors)" = 0 ] && [ "$(daemons)" = "$daemon" ]'
  # Even with the pid files gone, the orphan is found by its executable.
  rm -f "$root$PIDFILE" "$root$DAEMON_PIDFILE"
  init stop
  check "stop stops the orphaned daemon" eval 'rc_is 0 && nothing_runs'
  init start
  check "and start then starts a supervised one" eval 'rc_is 0 && one_daemon_one_supervisor'
  init stop
}

case_quoted_options() {
  local opts want
  # The defaults file's value, and the daemon's arguments it must give, each
  # in brackets.
  while IFS='|' read -r opts want; do
    init stop >/dev/null
    set_defaults "CORVOS_DISCOVERY_OPTS=$opts"
    init start
    local got
    got=$(daemon_argv "$(daemons)" | tail -n +2 | sed 's/.*/[&]/' | tr -d '\n')
    if rc_is 0 && [ "$got" = "$want" ]; then
      echo "ok: $opts"
    else
      fail "$opts: the daemon got the arguments '$got', want '$want'"
    fi
  done <<'EOF'
"--model 'Antminer S19' --interval-seconds 300"|[--model][Antminer S19][--interval-seconds][300]
'--model "Antminer S19"'|[--model][Antminer S19]
"--model ''"|[--model][]
"--model 'it''s  two'"|[--model][its  two]
EOF
  check "the model with its blank reaches the log" \
    wait_until 10 logged "discovery burst sent model=its  two ip=192.0.2.10"
  init stop
}

case_failed_start() {
  local opts what
  while IFS='|' read -r opts what; do
    set_defaults "CORVOS_DISCOVERY_OPTS=\"$opts\""
    [ "$what" != "port taken" ] || {
      rm -f "$root/tmp/bound"
      python3 -c 'import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("0.0.0.0", 14235))
open(sys.argv[1], "w").close()
time.sleep(60)' "$root/tmp/bound" &
      local holder=$!
      wait_until 20 test -e "$root/tmp/bound" || fail "the port holder did not start"
    }
    init start
    if ! rc_is 0 && out_has "failed" && ! out_has "done" && nothing_runs; then
      echo "ok: $what: start fails and leaves nothing running"
    else
      fail "$what: start gave status $rc, want a failure with nothing left running"
    fi
    [ "$what" != "port taken" ] || { kill "$holder"; wait "$holder" 2>/dev/null || true; }
  done <<'EOF'
--bogus|a wrong option (status 2)
--api-port 0|a value out of range (status 2)
--model 'Antminer|a quote left open
|port taken
EOF
  check "the wrong option is in the system log" wait_until 10 logged "unknown argument: --bogus"
}

# The daemon's privileges, and whether it read the root-only corvd.toml.
case_privileges() {
  printf '[board]\nmodel = "s19jpro"\n' >"$root/etc/corvd.toml"
  chown 0:0 "$root/etc/corvd.toml"
  chmod 600 "$root/etc/corvd.toml"
  local setpriv user uid caps model
  # util-linux's setpriv in the image | CORVOS_DISCOVERY_USER (- for the
  # shipped default) | uid | capabilities | the model announced
  while IFS='|' read -r setpriv user uid caps model; do
    init stop >/dev/null
    rm -f "$root/usr/bin/setpriv"
    [ "$setpriv" = no ] || ln -sf /opt/util-linux/setpriv "$root/usr/bin/setpriv"
    : >"$root/var/log/messages"
    if [ "$user" = - ]; then set_defaults; else set_defaults "CORVOS_DISCOVERY_USER=$user"; fi
    init start
    local pid status_file got_uid got_caps
    pid=$(daemons)
    status_file=$(cat "$root/proc/$pid/status" 2>/dev/null || true)
    got_uid=$(awk '/^Uid:/ {print $2 "," $3 "," $4 "," $5}' <<<"$status_file")
    got_caps=$(awk '/^Cap(Inh|Prm|Eff|Bnd|Amb):/ {printf "%s ", $2}' <<<"$status_file")
    local what="setpriv=$setpriv user=$user"
    check "$what: started" rc_is 0
    check "$what: runs as uid $uid" [ "$got_uid" = "$uid,$uid,$uid,$uid" ]
    case $caps in
      none) check "$what: holds no capability ($got_caps)" \
        [ "$got_caps" = "0000000000000000 0000000000000000 0000000000000000 0000000000000000 0000000000000000 " ] ;;
      root) check "$what: keeps root's capabilities ($got_caps)" \
        [ "$(awk '{print $3 $4}' <<<"$got_caps" | tr -d 0)" != "" ] ;;
      user) check "$what: holds no capability but the bounding set ($got_caps)" \
        [ "$(awk '{print $1 $2 $3 $5}' <<<"$got_caps" | tr -d 0)" = "" ] ;;
    esac
    check "$what: announces the model '$model'" \
      wait_until 10 logged "discovery burst sent model=$model ip=192.0.2.10"
  done <<'EOF'
yes|-|0|none|Antminer S19j Pro
yes|root|0|none|Antminer S19j Pro
no|root|0|root|Antminer S19j Pro
yes|nobody|65534|none|unknown
no|nobody|65534|user|unknown
EOF
  check "without setpriv, the script says the daemon keeps root's capabilities" \
    eval 'init stop >/dev/null; rm -f "$root/usr/bin/setpriv"; set_defaults; init start >/dev/null; wait_until 5 logged "no util-linux setpriv"'
  init stop
}

# The unit's ExecStart, taken as systemd takes it ("$$" is a "$"), with the
# defaults file's CORVOS_DISCOVERY_OPTS in the environment.
case_unit() {
  local -a argv
  mapfile -t argv < <(python3 - "$root/unit.service" <<'EOF'
import shlex, sys
for line in open(sys.argv[1]):
    if line.startswith("ExecStart="):
        for word in shlex.split(line[len("ExecStart="):]):
            print(word.replace("$$", "$"))
EOF
  )
  local opts log status=0
  opts="--once --model 'Antminer S19' --interval-seconds 5"
  log=$(board NO_COLOR=1 "CORVOS_DISCOVERY_OPTS=$opts" "${argv[@]}" 2>&1) || status=$?
  echo "ExecStart: ${argv[*]}"
  echo "$log" | sed 's/^/    /'
  check "the unit's command keeps a quoted value whole" \
    eval '[ "$status" = 0 ] && grep -q "discovery burst sent model=Antminer S19 ip=192.0.2.10" <<<"$log"'

  # The unit's credentials: root's uid with empty capability sets
  # (CapabilityBoundingSet= and AmbientCapabilities= empty, NoNewPrivileges).
  grep -qx 'User=root' "$root/unit.service" && grep -qx 'CapabilityBoundingSet=' "$root/unit.service" &&
    grep -qx 'AmbientCapabilities=' "$root/unit.service" ||
    fail "the unit no longer runs the daemon as root with empty capability sets: update this test"
  printf 'model = "s19jpro"\n' >"$root/etc/corvd.toml"
  chmod 600 "$root/etc/corvd.toml"
  status=0
  log=$(board NO_COLOR=1 "CORVOS_DISCOVERY_OPTS=--once" /opt/util-linux/setpriv \
    --bounding-set=-all --inh-caps=-all --ambient-caps=-all --no-new-privs -- "${argv[@]}" 2>&1) || status=$?
  echo "$log" | sed 's/^/    /'
  check "with the unit's credentials the daemon reads a root-only corvd.toml" \
    eval '[ "$status" = 0 ] && grep -q "discovery burst sent model=Antminer S19j Pro ip=192.0.2.10" <<<"$log"'
}

case "$case_name" in
  lifecycle | killed_daemon | killed_supervisor | quoted_options | failed_start | privileges | unit) ;;
  *) die "unknown case $case_name" ;;
esac
"case_$case_name"
echo "--- system log"
sed 's/^/    /' "$root/var/log/messages" 2>/dev/null | tail -40 || true
echo "init_script $case_name: $failures failed"
[ "$failures" = 0 ]
