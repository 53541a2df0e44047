#!/usr/bin/python3
"""How fast corvos-find lists a farm, and what it costs while it listens.

    scripts/measure-find.py --find PATH --daemon PATH [--boards N] [--runs R]
                            [--listen SECONDS] [--interval SECONDS]
                            [--prefix P]

Runs the farm of scripts/farm.sh (N boards, each a network namespace with its
own daemon at --interval-seconds SECONDS given by --interval, on one bridge,
and an operator namespace) and, in the operator namespace while the farm is
up:

- R times: starts `corvos-find --watch --json` and takes the time from its
  start until it has listed every board (and half, and 90 % of them); prints
  each run and the median;
- prints with each run the frames the kernel dropped meanwhile (machine-wide
  input backlog, and the finder's own sockets), since on a small machine the
  farm's broadcasts can overflow the kernel's queues before any program sees
  them;
- once: lets `corvos-find --watch --json` listen to the farm for SECONDS and
  reports its peak resident memory (VmHWM), its CPU time and share, and how
  many datagrams it heard.

Needs root (exit 77 otherwise). The farm removes every namespace and process
on every way out; its namespaces are named after --prefix (default findm).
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

from farm_driver import cpu_seconds, machine_losses

FARM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "farm.sh")


class Finder:
    """corvos-find --watch --json in the operator namespace, its events timed."""

    def __init__(self, find, macs, extra=()):
        self.stderr = tempfile.TemporaryFile()
        self.macs = macs
        self.started = time.monotonic()
        self.proc = subprocess.Popen([find, "--watch", "--json", "--interval", "30", *extra],
                                     stdout=subprocess.PIPE, stderr=self.stderr)
        self.appeared = {}  # MAC -> seconds after start
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            e = json.loads(line)
            if e["event"] == "appeared" and e["mac"].lower() in self.macs:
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


def backlog_drops():
    """Frames the kernel dropped for want of room in its per-CPU input
    backlog (net.core.netdev_max_backlog), machine-wide: a broadcast into a
    bridge of N ports is N frames at once."""
    return machine_losses()[0]


def socket_drops():
    """Datagrams dropped by the UDP sockets of this namespace, the
    operator's (full queues)."""
    with open("/proc/self/net/udp") as f:
        return sum(int(line.split()[-1]) for line in f.read().splitlines()[1:] if line.strip())


def vm_hwm_kib(pid):
    m = re.search(r"VmHWM:\s+(\d+) kB", open(f"/proc/{pid}/status").read())
    return int(m.group(1))


def measure(args):
    """In the operator namespace of a running farm."""
    with open(os.environ["FARM_PLAN"]) as f:
        macs = {line.split()[2].lower() for line in f if line.strip()}
    find = os.path.realpath(args.find)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(1))
    print(f"farm of {args.boards} boards up in {time.time() - args.started:.1f} s "
          f"(daemons at --interval-seconds {args.interval})", flush=True)
    time.sleep(2)  # the start-up bursts are over
    totals = []
    print("run  half_s  90%_s  all_s  listed  backlog_drops  finder_socket_drops")
    for run in range(1, args.runs + 1):
        drops_before = backlog_drops()
        f = Finder(find, macs)
        deadline = time.monotonic() + 30
        while f.count() < args.boards and time.monotonic() < deadline:
            time.sleep(0.01)
        socket_dropped = socket_drops()
        f.stop()
        dropped = backlog_drops() - drops_before
        times = sorted(f.appeared.values())
        listed = len(times)
        half = times[args.boards // 2 - 1] if listed >= args.boards // 2 else float("nan")
        ninety = times[int(args.boards * 0.9) - 1] if listed >= int(args.boards * 0.9) else float("nan")
        total = times[-1] if listed == args.boards else float("inf")
        totals.append(total)
        print(f"{run:>3}  {half:6.3f}  {ninety:5.3f}  {total:5.3f}  {listed}/{args.boards}  {dropped:13}  "
              f"{socket_dropped:19}", flush=True)
        time.sleep(1)
    print(f"time until every board is listed: p50 {statistics.median(totals):.3f} s over {args.runs} runs",
          flush=True)

    drops_before = backlog_drops()
    f = Finder(find, macs, ["--verbose"])
    time.sleep(args.listen)
    cpu = cpu_seconds(f.proc.pid)
    hwm = vm_hwm_kib(f.proc.pid)
    socket_dropped = socket_drops()
    wall = time.monotonic() - f.started
    err = f.stop()
    heard = re.search(r"heard (\d+) datagrams; skipped (\d+)", err)
    print(f"listening {wall:.0f} s to the farm: VmHWM {hwm} KiB, CPU {cpu:.2f} s ({100 * cpu / wall:.2f} %), "
          f"{heard.group(1) if heard else '?'} datagrams heard ({heard.group(2) if heard else '?'} skipped), "
          f"{f.count()} machines; backlog drops {backlog_drops() - drops_before}, "
          f"finder socket drops {socket_dropped}", flush=True)
    return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--find", required=True)
    ap.add_argument("--daemon", required=True)
    ap.add_argument("--boards", type=int, default=250)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--listen", type=float, default=60)
    ap.add_argument("--interval", type=int, default=60, help="the daemons' --interval-seconds")
    ap.add_argument("--prefix", default="findm", help="the farm's namespace prefix")
    ap.add_argument("--started", type=float, help=argparse.SUPPRESS)  # set when run inside the farm
    args = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: measure-find.py needs root for network namespaces")
        return 77
    if not 1 <= args.boards <= 60000:
        ap.error("--boards must be 1..60000")
    if args.started is not None:
        return measure(args)
    inside = [sys.executable, os.path.abspath(__file__), "--started", repr(time.time()),
              "--find", os.path.realpath(args.find), "--daemon", args.daemon, "--boards", str(args.boards),
              "--runs", str(args.runs), "--listen", str(args.listen), "--interval", str(args.interval)]
    farm = subprocess.Popen([FARM, "--boards", str(args.boards), "--interval", str(args.interval),
                             "--daemon", os.path.realpath(args.daemon), "--prefix", args.prefix, "--", *inside])
    # The farm tears itself down on INT and TERM.
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda n, _: farm.send_signal(n))
    return farm.wait()


if __name__ == "__main__":
    sys.exit(main())
