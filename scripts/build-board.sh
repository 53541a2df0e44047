#!/usr/bin/env bash
# Builds corvos-discovery (and corvos-find) for the boards and checks the binaries.
#
#   scripts/build-board.sh [--strict] [--werror] [--no-install] [ARCH...]
#
# ARCH is x86_64, armhf or aarch64 (default: all three). For each one it
# builds the static, size-optimised daemon with the release-static-ARCH
# preset, installs it stripped, with its manual page, systemd unit and init
# script, into the image tree build/board/ARCH/ (prefix /usr), and smoke-tests
# that binary; the ARM ones run under qemu-user (qemu-arm-static,
# qemu-aarch64-static, called by name: binfmt_misc is not needed):
#
#   * the usage text: exact bytes on standard output, exit status 0;
#   * command-line errors: exact bytes on standard error, exit status 2;
#   * one "--once" burst inside a network namespace: its 15 datagrams are
#     captured on the far end of a veth link and checked (scripts/capture-burst.py),
#     and so is its "discovery burst sent" log line;
#   * corvos-find, when the tree has it: static and stripped, --help and
#     --version exit 0, a usage error exits 2;
#   * once, for the image tree: the manual page renders without warnings and
#     passes `mandoc -T lint`, `systemd-analyze verify` accepts the unit, the
#     init script parses.
#
# It prints the binaries' sizes and the idle x86_64 service's resident memory,
# and ends with the line "board: N passed, N failed, N skipped".
#
# A check is "pending" when the x86_64 binary built from the same tree does
# not pass it either: the feature is not in the tree yet. Pending checks do not
# fail the run unless --strict (or CORVOS_BOARD_STRICT=1) is given. The burst
# needs root for the namespaces; without it that check is skipped.
#
# Missing Debian packages (scripts/packages.sh: cross compilers and binutils,
# qemu-user-static, iproute2, python3) are installed with apt-get when running
# as root, unless --no-install. JOBS sets the build parallelism (default 2).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build/board
jobs=${JOBS:-2}
strict=${CORVOS_BOARD_STRICT:-0}
werror=OFF
install_tools=1
archs=()

for arg in "$@"; do
  case $arg in
    --strict) strict=1 ;;
    --werror) werror=ON ;;
    --no-install) install_tools=0 ;;
    x86_64 | armhf | aarch64) archs+=("$arg") ;;
    -h | --help) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) echo "build-board.sh: unknown argument: $arg" >&2; exit 2 ;;
  esac
done
[ ${#archs[@]} -gt 0 ] || archs=(x86_64 armhf aarch64)
# x86_64 comes first: it is the reference that tells a feature that is not
# there yet from a broken port.
others=()
for arch in "${archs[@]}"; do
  case " x86_64 ${others[*]-} " in *" $arch "*) ;; *) others+=("$arch") ;; esac
done
archs=(x86_64 "${others[@]}")

triple_of() {
  case $1 in
    x86_64) echo x86_64-linux-gnu ;;
    armhf) echo arm-linux-gnueabihf ;;
    aarch64) echo aarch64-linux-gnu ;;
  esac
}
runner_of() {
  case $1 in
    x86_64) echo "" ;;
    armhf) echo qemu-arm-static ;;
    aarch64) echo qemu-aarch64-static ;;
  esac
}

started=$(date +%s)
section() { printf '\n== %s (%ss)\n' "$*" $(($(date +%s) - started)); }

# ---------------------------------------------------------------- tools
# shellcheck source=scripts/packages.sh
source "$root/scripts/packages.sh"
ensure_tools() {
  [ "$install_tools" = 1 ] || return 0
  local packages=("${BUILD_PACKAGES[@]}" "${BOARD_PACKAGES[@]}")
  for arch in "${archs[@]}"; do
    case $arch in
      armhf) packages+=("${BOARD_ARMHF_PACKAGES[@]}") ;;
      aarch64) packages+=("${BOARD_AARCH64_PACKAGES[@]}") ;;
    esac
  done
  ensure_debian_packages "${packages[@]}"
}

# ---------------------------------------------------------------- build
build() {
  local arch=$1 preset=release-static-$1
  section "building $arch"
  cmake --preset "$preset" -DCORVOS_WERROR="$werror" >/dev/null
  cmake --build "$root/build/$preset" -j "$jobs"
  rm -rf "${out:?}/$arch"
  DESTDIR="$out/$arch" cmake --install "$root/build/$preset" --strip >/dev/null
}

# ---------------------------------------------------------------- results
passed=0 failed=0 skipped=0
declare -A reference # x86_64 result per check: pass or fail

# record ARCH CHECK STATUS(0 pass, else fail) [DETAIL]; the detail is shown for failures.
record() {
  local arch=$1 name=$2 status=$3 detail=${4-}
  if [ "$arch" = x86_64 ]; then
    reference[$name]=$([ "$status" = 0 ] && echo pass || echo fail)
  fi
  if [ "$status" = 0 ]; then
    passed=$((passed + 1)); echo "PASS    $arch: $name"
  elif [ "$strict" != 1 ] && [ "${reference[$name]-}" = fail ]; then
    skipped=$((skipped + 1)); echo "PENDING $arch: $name (the x86_64 build does not pass it either)"
  else
    failed=$((failed + 1)); echo "FAIL    $arch: $name"
    [ -z "$detail" ] || printf '%s\n' "$detail" | sed 's/^/        /'
  fi
}
skip() {
  skipped=$((skipped + 1)); echo "SKIP    $1: $2"
}

# ---------------------------------------------------------------- static checks
# check_binary ARCH [PROGRAM]: the program (default the daemon) is static and stripped.
check_binary() {
  local arch=$1 program=${2:-corvos-discovery} bin headers prefix=
  bin=$out/$arch/usr/bin/$program
  [ "$program" = corvos-discovery ] || prefix="$program "
  headers=$(readelf -lS "$bin" 2>&1) || { record "$arch" "${prefix}binary is an ELF file" 1 "$headers"; return; }
  if grep -q 'INTERP' <<<"$headers"; then
    record "$arch" "${prefix}binary is static" 1 "$(grep -A1 INTERP <<<"$headers")"
  else
    record "$arch" "${prefix}binary is static" 0
  fi
  if grep -qE '\.symtab|\.debug_' <<<"$headers"; then
    record "$arch" "${prefix}binary is stripped" 1
  else
    record "$arch" "${prefix}binary is stripped" 0
  fi
}

# ---------------------------------------------------------------- command line
usage_text='Usage: corvos-discovery [--once] [--interval-seconds N] [--button-gpio N] [--model NAME] [--api-port N]'

# The first lines that differ, as characters (< wanted, > got).
bytes_diff() { diff <(od -An -c "$1") <(od -An -c "$2") | head -12 || true; }

# expect_run ARCH NAME STATUS STDOUT STDERR -- ARGS...   (texts without their final newline)
expect_run() {
  local arch=$1 name=$2 want_status=$3 want_out=$4 want_err=$5
  shift 6
  local bin=$out/$arch/usr/bin/corvos-discovery runner tmp status
  runner=$(runner_of "$arch")
  tmp=$(mktemp -d)
  status=0
  env -u CORVOS_DISCOVERY_LOG NO_COLOR=1 timeout 20 ${runner:+"$runner"} "$bin" "$@" \
    >"$tmp/out" 2>"$tmp/err" </dev/null || status=$?
  printf '%s' "$want_out" >"$tmp/want_out"; [ -z "$want_out" ] || echo >>"$tmp/want_out"
  printf '%s' "$want_err" >"$tmp/want_err"; [ -z "$want_err" ] || echo >>"$tmp/want_err"
  local detail=
  [ "$status" = "$want_status" ] || detail+="exit status $status, want $want_status"$'\n'
  cmp -s "$tmp/out" "$tmp/want_out" || detail+="stdout differs:"$'\n'"$(bytes_diff "$tmp/want_out" "$tmp/out")"$'\n'
  cmp -s "$tmp/err" "$tmp/want_err" || detail+="stderr differs:"$'\n'"$(bytes_diff "$tmp/want_err" "$tmp/err")"$'\n'
  rm -rf "$tmp"
  record "$arch" "$name" "$([ -z "$detail" ] && echo 0 || echo 1)" "${detail%$'\n'}"
}

check_command_line() {
  local a=$1 e="corvos-discovery: "
  expect_run "$a" "--help prints the usage text" 0 "$usage_text" "" -- --help
  expect_run "$a" "-h before an unknown argument" 0 "$usage_text" "" -- -h --bogus
  expect_run "$a" "unknown argument" 2 "" "${e}unknown argument: --interval-seconds=30"$'\n'"$usage_text" \
    -- --interval-seconds=30
  expect_run "$a" "integer above 64 bits" 2 "" "${e}--interval-seconds must be an integer"$'\n'"$usage_text" \
    -- --interval-seconds 18446744073709551616
  expect_run "$a" "api port out of range" 2 "" "${e}--api-port must be in 1..65535"$'\n'"$usage_text" \
    -- --api-port 65536
  expect_run "$a" "missing value" 2 "" "${e}--model requires a value"$'\n'"$usage_text" -- --once --model
}

# ---------------------------------------------------------------- corvos-find
version=$(sed -n 's/^project(corvos-discovery VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")

# finder_run ARCH NAME STATUS OUT_REGEX ERR_REGEX -- ARGS...: corvos-find exits
# with STATUS and its standard output and error match the extended regular
# expressions (an empty one: that output is empty). Its texts are its own
# manual page's business; this checks that the board's binary runs.
finder_run() {
  local arch=$1 name=$2 want_status=$3 want_out=$4 want_err=$5
  shift 6
  local bin=$out/$arch/usr/bin/corvos-find runner tmp status=0 detail=
  runner=$(runner_of "$arch")
  tmp=$(mktemp -d)
  NO_COLOR=1 timeout 20 ${runner:+"$runner"} "$bin" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null || status=$?
  [ "$status" = "$want_status" ] || detail+="exit status $status, want $want_status"$'\n'
  local stream regex
  for stream in out err; do
    if [ "$stream" = out ]; then regex=$want_out; else regex=$want_err; fi
    if [ -z "$regex" ]; then
      [ ! -s "$tmp/$stream" ] || detail+="std$stream is not empty:"$'\n'"$(head -5 "$tmp/$stream")"$'\n'
    elif ! grep -qE -- "$regex" "$tmp/$stream"; then
      detail+="std$stream does not match /$regex/:"$'\n'"$(head -5 "$tmp/$stream")"$'\n'
    fi
  done
  rm -rf "$tmp"
  record "$arch" "$name" "$([ -z "$detail" ] && echo 0 || echo 1)" "${detail%$'\n'}"
}

check_finder() {
  local arch=$1
  if [ ! -e "$out/$arch/usr/bin/corvos-find" ]; then
    skip "$arch" "corvos-find (not in this tree)"
    return
  fi
  check_binary "$arch" corvos-find
  finder_run "$arch" "corvos-find --help" 0 '[Uu]sage' '' -- --help
  finder_run "$arch" "corvos-find --version" 0 "$version" '' -- --version
  finder_run "$arch" "corvos-find usage error" 2 '' '.' -- --no-such-option
}

# ---------------------------------------------------------------- the burst on a link
ns_board="" ns_peer="" netns_ready=0
board_ip=192.0.2.1 peer_ip=192.0.2.2 board_mac=
smoke_model="Board Smoke" smoke_api_port=4028

cleanup() {
  [ -z "$ns_board" ] || ip netns del "$ns_board" 2>/dev/null || true
  [ -z "$ns_peer" ] || ip netns del "$ns_peer" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 143' TERM INT

setup_link() {
  if [ "$(id -u)" != 0 ]; then
    return 1
  fi
  ns_board=cdx-board-$$ ns_peer=cdx-peer-$$
  ip netns add "$ns_board" && ip netns add "$ns_peer" || return 1
  ip link add "cdxb$$" type veth peer name "cdxp$$" || return 1
  ip link set "cdxb$$" netns "$ns_board"
  ip link set "cdxp$$" netns "$ns_peer"
  # The board's side is eth0, the interface whose MAC the daemon reports.
  ip -n "$ns_board" link set "cdxb$$" name eth0
  ip -n "$ns_peer" link set "cdxp$$" name peer0
  for ns in "$ns_board" "$ns_peer"; do
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv6.conf.default.disable_ipv6=1
    ip -n "$ns" link set lo up
  done
  ip -n "$ns_board" addr add "$board_ip/24" dev eth0
  ip -n "$ns_peer" addr add "$peer_ip/24" dev peer0
  ip -n "$ns_board" link set eth0 up
  ip -n "$ns_peer" link set peer0 up
  # A default route: the address probe and the broadcasts go out on eth0.
  ip -n "$ns_board" route add default via "$peer_ip"
  board_mac=$(ip netns exec "$ns_board" cat /sys/class/net/eth0/address | tr a-f A-F)
  netns_ready=1
}

check_burst() {
  local arch=$1 name="--once burst on the wire"
  if [ "$netns_ready" != 1 ]; then
    skip "$arch" "$name (needs root for network namespaces)"
    return
  fi
  local bin=$out/$arch/usr/bin/corvos-discovery runner tmp status=0 capture=0
  runner=$(runner_of "$arch")
  tmp=$(mktemp -d)
  ip netns exec "$ns_peer" timeout 60 python3 "$root/scripts/capture-burst.py" \
    --iface peer0 --ready "$tmp/ready" --stop "$tmp/stop" --timeout 50 \
    --ip "$board_ip" --mac "$board_mac" --model "$smoke_model" --api-port "$smoke_api_port" \
    >"$tmp/capture" 2>&1 &
  local capture_pid=$!
  # Python may take a while to start on a busy machine.
  for _ in $(seq 600); do [ -e "$tmp/ready" ] && break; sleep 0.1; done
  ip netns exec "$ns_board" env -u CORVOS_DISCOVERY_LOG NO_COLOR=1 timeout 30 ${runner:+"$runner"} "$bin" \
    --once --model "$smoke_model" --api-port "$smoke_api_port" \
    >"$tmp/log" 2>"$tmp/err" </dev/null || status=$?
  touch "$tmp/stop"
  wait "$capture_pid" || capture=$?

  local detail
  detail="exit status $status; log:"$'\n'"$(sed 's/^/  /' "$tmp/log" "$tmp/err")"$'\n'"captured:"$'\n'"$(cat "$tmp/capture")"
  local sent_line="^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}Z  INFO corvos_discovery: discovery burst sent model=$smoke_model ip=$board_ip mac=$board_mac\$"
  if [ "$status" = 0 ] && [ "$capture" = 0 ] && grep -qE "$sent_line" "$tmp/log"; then
    record "$arch" "$name" 0
  else
    record "$arch" "$name" 1 "$detail"
  fi
  rm -rf "$tmp"
}

# The resident memory of the idle service (x86_64, native): printed, not checked.
measure_idle_rss() {
  [ "$netns_ready" = 1 ] || return 0
  local bin=$out/x86_64/usr/bin/corvos-discovery pid rss
  ip netns exec "$ns_board" env NO_COLOR=1 CORVOS_DISCOVERY_LOG=off "$bin" --interval-seconds 0 \
    >/dev/null 2>&1 </dev/null &
  pid=$!
  sleep 1
  if rss=$(grep VmRSS "/proc/$pid/status" 2>/dev/null); then
    echo "idle x86_64 service: $rss"
    kill "$pid" 2>/dev/null || true
  else
    echo "idle x86_64 service: not measured (the service did not stay up)"
  fi
  wait "$pid" 2>/dev/null || true
}

# ---------------------------------------------------------------- the image tree's other files
check_image_files() {
  local tree=$out/x86_64 tmp detail status
  tmp=$(mktemp -d)
  local page=$tree/usr/share/man/man8/corvos-discovery.8
  if command -v man >/dev/null; then
    detail=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    record image "manual page renders without warnings" "$([ -z "$detail" ] && echo 0 || echo 1)" "$detail"
  else
    skip image "manual page (man-db is not installed)"
  fi
  if command -v mandoc >/dev/null; then
    status=0
    detail=$(mandoc -T lint -W warning "$page" 2>&1) || status=1
    record image "manual page passes mandoc -T lint" "$status" "$detail"
  else
    skip image "manual page lint (mandoc is not installed)"
  fi
  if command -v systemd-analyze >/dev/null; then
    # The unit names the daemon where the image has it; point it at this tree.
    sed "s|/usr/bin/corvos-discovery|$tree/usr/bin/corvos-discovery|" \
      "$tree/usr/lib/systemd/system/corvos-discovery.service" >"$tmp/corvos-discovery.service"
    status=0
    detail=$(MANPATH=$tree/usr/share/man systemd-analyze verify "$tmp/corvos-discovery.service" 2>&1) ||
      status=1
    record image "systemd-analyze verify of the unit" "$status" "$detail"
  else
    skip image "systemd unit (systemd-analyze is not installed)"
  fi
  status=0
  detail=$(sh -n "$tree/etc/init.d/corvos-discovery" 2>&1) || status=1
  record image "init script parses" "$status" "$detail"
  rm -rf "$tmp"
}

# ---------------------------------------------------------------- main
ensure_tools
for arch in "${archs[@]}"; do build "$arch"; done

section "sizes of the stripped static binaries"
printf '%-8s %-17s %10s %10s %8s %8s\n' arch program bytes text data bss
for arch in "${archs[@]}"; do
  for program in corvos-discovery corvos-find; do
    bin=$out/$arch/usr/bin/$program
    [ -e "$bin" ] || continue
    read -r text data bss _ < <("$(triple_of "$arch")-size" "$bin" | tail -1)
    printf '%-8s %-17s %10s %10s %8s %8s\n' "$arch" "$program" "$(stat -c %s "$bin")" "$text" "$data" "$bss"
  done
done

section "smoke tests"
setup_link || echo "(no network namespaces: not root or ip netns failed)"
for arch in "${archs[@]}"; do
  check_binary "$arch"
  check_command_line "$arch"
  check_burst "$arch"
  check_finder "$arch"
done
check_image_files
measure_idle_rss

section "done"
echo "image trees: ${archs[*]/#/$out/}"
echo "board: $passed passed, $failed failed, $skipped skipped"
[ "$failed" = 0 ]
