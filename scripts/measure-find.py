#!/usr/bin/python3
"""How fast corvos-find lists a farm, and what it costs while it listens.

    scripts/measure-find.py --find PATH --daemon PATH [--boards N] [--runs R]
                            [--listen SECONDS] [--interval SECONDS]

Builds a farm on one bridge: N boards, each a network namespace with its own
daemon (198.18.HH.LL/16, MAC 02:fb:00:00:HH:LL, host name board-NNNN), and an
operator namespace (198.18.0.1). Then:

- R times: starts `corvos-find --watch --json` in the operator namespace and
  takes the time from its start until it has listed every board (and half,
  and 90 % of them); prints each run and the median;
- prints with each run the frames the kernel dropped meanwhile (machine-wide
  input backlog, and the finder's own sockets), since on a small machine the
  farm's broadcasts can overflow the kernel's queues before any program sees
  them;
- once: lets `corvos-find --watch --json` listen to the farm for SECONDS
  (the daemons at --interval-seconds SECONDS given by --interval) and reports
  its peak resident memory (VmHWM), its CPU time and share, and how many
  datagrams it heard.

Needs root (exit 77 otherwise). Every namespace, /etc/netns entry and process
is removed on every way out. The neighbour entries of every namespace are
fixed in advance: the kernel's neighbour table is shared by all namespaces,
and a farm this size would otherwise overflow it.
"""

import argparse
import json
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PREFIX = "finder-app-m"
OPERATOR_IP = "198.18.0.1"
OPERATOR_MAC = "02:fb:ff:00:00:01"
LINK_WIDE = [("255.255.255.255", "ff:ff:ff:ff:ff:ff"), ("198.18.255.255", "ff:ff:ff:ff:ff:ff"),
             ("224.0.0.251", "01:00:5e:00:00:fb"), ("224.0.0.22", "01:00:5e:00:00:16")]


def batch(lines, ns=None):
    """Runs iproute2 commands in one process (in namespace `ns`): a farm
    needs thousands."""
    with tempfile.NamedTemporaryFile("w", suffix=".ip") as f:
        f.write("\n".join(lines) + "\n")
        f.flush()
        subprocess.run(["ip", *(["-n", ns] if ns else []), "-force", "-batch", f.name], check=False,
                       stdout=subprocess.DEVNULL)


class Farm:
    def __init__(self, boards, daemon, interval):
        self.n = boards
        self.daemon = daemon
        self.interval = interval
        self.tag = f"{PREFIX}{os.getpid()}"
        self.sw = f"{self.tag}-sw"
        self.op = f"{self.tag}-op"
        self.ns = [f"{self.tag}-b{i}" for i in range(1, boards + 1)]
        self.procs = []
        self.logdir = tempfile.mkdtemp(prefix="measure-find.")

    def board_address(self, i):
        hhll = i + 9
        return f"198.18.{hhll >> 8}.{hhll & 255}", f"02:fb:00:00:{hhll >> 8:02x}:{hhll & 255:02x}"

    def __enter__(self):
        try:
            self.build()
        except BaseException:
            self.__exit__()
            raise
        return self

    def build(self):
        batch([f"netns add {n}" for n in [self.sw, self.op, *self.ns]])
        batch(["link set lo up", "link add br0 type bridge forward_delay 0 stp_state 0", "link set br0 up"], self.sw)
        op = ["link set lo up", f"link add op0 address {OPERATOR_MAC} type veth peer name pop netns {self.sw}",
              f"addr add {OPERATOR_IP}/16 brd + dev op0", "link set op0 up"]
        op += [f"neigh replace {a} lladdr {m} dev op0 nud permanent" for a, m in LINK_WIDE]
        sw = ["link set pop master br0 up"]
        for i, n in enumerate(self.ns, start=1):
            address, mac = self.board_address(i)
            board = ["link set lo up",
                     f"link add eth0 address {mac} type veth peer name b{i} netns {self.sw}",
                     f"addr add {address}/16 brd + dev eth0",
                     "link set eth0 up",
                     f"route add default via {OPERATOR_IP}",
                     f"neigh replace {OPERATOR_IP} lladdr {OPERATOR_MAC} dev eth0 nud permanent"]
            board += [f"neigh replace {a} lladdr {m} dev eth0 nud permanent" for a, m in LINK_WIDE]
            batch(board, n)
            sw.append(f"link set b{i} master br0 up")
            op.append(f"neigh replace {address} lladdr {mac} dev op0 nud permanent")
        batch(op, self.op)
        batch(sw, self.sw)
        for i, n in enumerate(self.ns, start=1):
            os.makedirs(f"/etc/netns/{n}", exist_ok=True)
            with open(f"/etc/netns/{n}/hostname", "w") as f:
                f.write(f"board-{i:04d}\n")

    def start(self):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "NO_COLOR": "1"}
        for n in self.ns:
            log = open(os.path.join(self.logdir, n + ".log"), "wb")
            self.procs.append(subprocess.Popen(
                ["ip", "netns", "exec", n, self.daemon, "--interval-seconds", str(self.interval),
                 "--model", "Antminer S19j Pro"], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                env=env))
            log.close()
        deadline = time.monotonic() + 120
        for n in self.ns:
            path = os.path.join(self.logdir, n + ".log")
            while time.monotonic() < deadline:
                with open(path, "rb") as f:
                    if b"listening for Bitmain" in f.read():
                        break
                time.sleep(0.1)
            else:
                raise SystemExit(f"the daemon of {n} did not start")

    def __exit__(self, *exc):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
        for p in self.procs:
            p.wait()
        batch([f"netns del {n}" for n in [*self.ns, self.op, self.sw]])
        for n in self.ns:
            subprocess.run(["rm", "-rf", f"/etc/netns/{n}"], check=False)
        subprocess.run(["rm", "-rf", self.logdir], check=False)
        return False


class Finder:
    """corvos-find --watch --json in the operator namespace, its events timed."""

    def __init__(self, farm, find, extra=()):
        self.stderr = tempfile.TemporaryFile()
        self.started = time.monotonic()
        self.proc = subprocess.Popen(["ip", "netns", "exec", farm.op, find, "--watch", "--json", "--interval", "30",
                                      *extra], stdout=subprocess.PIPE, stderr=self.stderr)
        self.appeared = {}  # MAC -> seconds after start
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            e = json.loads(line)
            if e["event"] == "appeared":
                with self.lock:
                    self.appeared.setdefault(e["mac"], time.monotonic() - self.started)

    def count(self):
        with self.lock:
            return len(self.appeared)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=30)
        self.reader.join(timeout=10)
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")


def finder_pid(wrapper_pid):
    # `ip netns exec` execs the program, so the pid is the finder's own.
    return wrapper_pid


def backlog_drops():
    """Frames the kernel dropped for want of room in its per-CPU input
    backlog (net.core.netdev_max_backlog), machine-wide: a broadcast into a
    bridge of N ports is N frames at once."""
    return sum(int(line.split()[1], 16) for line in open("/proc/net/softnet_stat"))


def socket_drops(ns):
    """Datagrams dropped by the UDP sockets of namespace `ns` (full queues)."""
    out = subprocess.run(["ip", "netns", "exec", ns, "cat", "/proc/net/udp"], capture_output=True,
                         text=True).stdout
    return sum(int(line.split()[-1]) for line in out.splitlines()[1:] if line.strip())


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def vm_hwm_kib(pid):
    m = re.search(r"VmHWM:\s+(\d+) kB", open(f"/proc/{pid}/status").read())
    return int(m.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--find", required=True)
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--boards", type=int, default=250)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--listen", type=float, default=60)
    ap.add_argument("--interval", type=int, default=60, help="the daemons' --interval-seconds")
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: measure-find.py needs root for network namespaces")
        return 77
    if not 1 <= args.boards <= 60000:
        ap.error("--boards must be 1..60000")
    find = os.path.realpath(args.find)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(1))
    started = time.monotonic()
    with Farm(args.boards, os.path.realpath(args.daemon), args.interval) as farm:
        farm.start()
        print(f"farm of {args.boards} boards up in {time.monotonic() - started:.1f} s "
              f"(daemons at --interval-seconds {args.interval})")
        time.sleep(2)  # the start-up bursts are over
        totals = []
        print("run  half_s  90%_s  all_s  listed  backlog_drops  finder_socket_drops")
        for run in range(1, args.runs + 1):
            drops_before = backlog_drops()
            f = Finder(farm, find)
            deadline = time.monotonic() + 30
            while f.count() < args.boards and time.monotonic() < deadline:
                time.sleep(0.01)
            socket_dropped = socket_drops(farm.op)
            f.stop()
            dropped = backlog_drops() - drops_before
            times = sorted(f.appeared.values())
            listed = len(times)
            half = times[args.boards // 2 - 1] if listed >= args.boards // 2 else float("nan")
            ninety = times[int(args.boards * 0.9) - 1] if listed >= int(args.boards * 0.9) else float("nan")
            total = times[-1] if listed == args.boards else float("inf")
            totals.append(total)
            print(f"{run:>3}  {half:6.3f}  {ninety:5.3f}  {total:5.3f}  {listed}/{args.boards}  {dropped:13}  "
                  f"{socket_dropped:19}")
            time.sleep(1)
        print(f"time until every board is listed: p50 {statistics.median(totals):.3f} s over {args.runs} runs")

        drops_before = backlog_drops()
        f = Finder(farm, find, ["--verbose"])
        pid = finder_pid(f.proc.pid)
        time.sleep(args.listen)
        cpu = cpu_seconds(pid)
        hwm = vm_hwm_kib(pid)
        socket_dropped = socket_drops(farm.op)
        wall = time.monotonic() - f.started
        err = f.stop()
        heard = re.search(r"heard (\d+) datagrams; skipped (\d+)", err)
        print(f"listening {wall:.0f} s to the farm: VmHWM {hwm} KiB, CPU {cpu:.2f} s ({100 * cpu / wall:.2f} %), "
              f"{heard.group(1) if heard else '?'} datagrams heard ({heard.group(2) if heard else '?'} skipped), "
              f"{f.count()} machines; backlog drops {backlog_drops() - drops_before}, "
              f"finder socket drops {socket_dropped}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
