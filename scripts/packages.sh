# Debian packages the build and the tests need, in one place. Sourced by
# scripts/run.sh and scripts/test.sh; add a package to the list that needs it.

# To build the daemon and corvos-find (nlohmann/json: the finder's beacon
# reader, header only; the daemon does not use it).
BUILD_PACKAGES=(cmake g++ make nlohmann-json3-dev libcli11-dev)

# To build and run every test (and build the benchmarks). busybox-static,
# util-linux (setpriv, unshare) and systemd (systemd-analyze) for the
# packaging tests, mandoc for the manual page's lint; chromium, its driver,
# python3-selenium and prometheus for corvos-find --serve's tests (a real
# browser on the page, a real Prometheus on its targets and metrics).
TEST_PACKAGES=(libgtest-dev libbenchmark-dev python3 python3-dnspython iproute2
  busybox-static util-linux systemd mandoc
  chromium chromium-driver python3-selenium prometheus)

# To build the static binaries for the boards and smoke-test them under
# qemu-user in network namespaces (scripts/build-board.sh), per architecture.
BOARD_PACKAGES=(qemu-user-static iproute2 python3 mandoc)
BOARD_ARMHF_PACKAGES=(g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf)
BOARD_AARCH64_PACKAGES=(g++-aarch64-linux-gnu binutils-aarch64-linux-gnu)

# For CI (.ci/run): a compiler cache that outlives the clone. Optional: CI
# builds without it when it cannot be installed.
CI_PACKAGES=(ccache)

# Installs the named packages that are missing, with apt-get, when run as
# root; otherwise says what is missing and goes on. "apt-get update" runs
# once, and only when something is missing.
ensure_debian_packages() {
  command -v dpkg-query >/dev/null 2>&1 || return 0
  local missing=() pkg
  for pkg in "$@"; do
    if [[ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null)" != installed ]]; then
      missing+=("$pkg")
    fi
  done
  ((${#missing[@]} == 0)) && return 0
  if [[ "$(id -u)" != 0 ]]; then
    echo "note: missing Debian packages (install them as root): ${missing[*]}" >&2
    return 0
  fi
  echo "installing missing Debian packages: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >&2
  apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}
