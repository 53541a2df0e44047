#!/usr/bin/python3
"""How fast corvos-find lists a farm, and what it costs while it listens.

    scripts/measure-find.py --find PATH --daemon PATH [--boards N] [--runs R]
                            [--listen SECONDS] [--interval SECONDS]
                            [--prefix P] [--user UID] [--check]

Runs the farm of scripts/farm.sh (N boards, each a network namespace with its
own daemon at --interval-seconds SECONDS given by --interval, on one bridge,
and an operator namespace) and, in the operator namespace while the farm is
up:

- R times each, as root and as the unprivileged user --user (65534 by
  default, through setpriv): one `corvos-find --json` run of the default
  3 s, and how many boards it listed, how many with every column filled;
- R times: starts `corvos-find --watch --json` and takes the time from its
  start until it has listed every board (and half, and 90 % of them), and
  until every board was listed with every column; prints each run and the
  median;
- prints with each run the frames the kernel dropped meanwhile (machine-wide
  input backlog, and the finder's own sockets), since on a small machine the
  farm's broadcasts can overflow the kernel's queues before any program sees
  them;
- once: lets `corvos-find --watch --json` listen to the farm for SECONDS and
  reports its peak resident memory (VmHWM), its CPU time and share, how
  many datagrams it heard and the events it printed beyond the boards'
  first appearance (per minute).

With --check: only one unprivileged `corvos-find --json` run, after the
boards' start-up bursts are over; exit 1 when a board is missing or has an
empty column (CI).

Needs root (exit 77 otherwise). The farm removes every namespace and process
on every way out; its namespaces are named after --prefix (default findm).
"""

import argparse
import atexit
import collections
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from farm_driver import cpu_seconds, machine_losses

FARM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "farm.sh")
COLUMNS = ("ip", "mac", "model", "hostname", "platform", "corvd_status", "uptime_s", "api_port")


def as_user(uid, cmd):
    return (["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *cmd] if uid is not None
            else list(cmd))


def complete(machine):
    return all(machine.get(c) is not None for c in COLUMNS)


def one_run(find, macs, uid):
    """One `corvos-find --json` of the default 3 s: (listed, complete, columns
    filled per board, missing MACs, incomplete machines)."""
    r = subprocess.run(as_user(uid, [find, "--json", "--verbose"]), capture_output=True, timeout=60)
    err = r.stderr.decode("utf-8", "replace")
    dropped = re.search(r"the probe socket's queue dropped (\d+)", err)
    follow_ups = len(re.findall(r"follow-up query to", err))
    machines = {}
    for line in r.stdout.decode().splitlines():
        m = json.loads(line)
        if m["mac"] and m["mac"].lower() in macs:
            machines[m["mac"].lower()] = m
    full = [m for m in machines.values() if complete(m)]
    filled = sum(sum(m.get(c) is not None for c in COLUMNS) for m in machines.values())
    missing = sorted(macs - set(machines))
    return (len(machines), len(full), filled / max(1, len(macs)), missing,
            [m for m in machines.values() if not complete(m)], int(dropped.group(1)) if dropped else 0, follow_ups)


class Finder:
    """corvos-find --watch --json in the operator namespace, its events timed."""

    def __init__(self, find, macs, extra=()):
        self.stderr = tempfile.TemporaryFile()
        self.macs = macs
        self.started = time.monotonic()
        self.proc = subprocess.Popen([find, "--watch", "--json", "--interval", "30", *extra],
                                     stdout=subprocess.PIPE, stderr=self.stderr)
        self.appeared = {}  # MAC -> seconds after start
        self.complete = {}  # MAC -> seconds after start, when listed with every column
        self.events = 0     # events beyond each board's first appearance
        self.kinds = collections.Counter()  # of those events: "announced (off schedule)", "changed hostname" ...
        self.complete_at_first = 0  # boards whose "appeared" event had every column
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            e = json.loads(line)
            with self.lock:
                if e["event"] == "appeared" and e["mac"].lower() in self.macs:
                    self.appeared.setdefault(e["mac"], time.monotonic() - self.started)
                    if complete(e):
                        self.complete_at_first += 1
                        self.complete.setdefault(e["mac"], time.monotonic() - self.started)
                elif e["event"] != "appeared":
                    self.events += 1
                    detail = e.get("cause") or e.get("field")
                    self.kinds[e["event"] + (f" ({detail})" if detail else "")] += 1

    def count(self):
        with self.lock:
            return len(self.appeared)

    def stop(self):
        before = schedstat(self.proc.pid)
        asked = time.monotonic()
        self.proc.send_signal(signal.SIGINT)
        # Waited for without reaping, so that what the process spent on a CPU
        # and in the run queue meanwhile can still be read.
        ended = threading.Event()
        threading.Thread(target=lambda: (os.waitid(os.P_PID, self.proc.pid, os.WEXITED | os.WNOWAIT),
                                         ended.set()), daemon=True).start()
        if not ended.wait(30):
            print(f"corvos-find --watch (pid {self.proc.pid}) did not end within 30 s of SIGINT", flush=True)
            self.proc.kill()
        ended.wait()
        self.exit_seconds = time.monotonic() - asked
        after = schedstat(self.proc.pid)
        self.exit_cpu, self.exit_queued = (after[0] - before[0], after[1] - before[1]) if before and after \
            else (float("nan"), float("nan"))
        self.proc.wait()
        self.reader.join(timeout=10)
        self.stderr.seek(0)
        return self.stderr.read().decode("utf-8", "replace")


def schedstat(pid):
    """(seconds on a CPU, seconds waiting in a run queue) of a process so far."""
    try:
        with open(f"/proc/{pid}/schedstat") as f:
            run_ns, wait_ns = f.read().split()[:2]
        return int(run_ns) / 1e9, int(wait_ns) / 1e9
    except (OSError, ValueError):
        return None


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
    # A copy the unprivileged user can run, wherever the checkout lies (a
    # clone under /root, mode 700, is out of its reach).
    spare = tempfile.mkdtemp(prefix="measure-find.")
    atexit.register(shutil.rmtree, spare, True)
    os.chmod(spare, 0o755)
    find = os.path.join(spare, "corvos-find")
    shutil.copy2(os.path.realpath(args.find), find)
    os.chmod(find, 0o755)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(1))
    print(f"farm of {args.boards} boards up in {time.time() - args.started:.1f} s "
          f"(daemons at --interval-seconds {args.interval})", flush=True)
    time.sleep(3)  # the start-up bursts are over
    if args.check:
        listed, full, _, missing, partial, _, _ = one_run(find, macs, args.user)
        print(f"corvos-find --json as uid {args.user}: {listed}/{args.boards} boards listed, {full} with every column",
              flush=True)
        for mac in missing[:10]:
            print(f"  missing: {mac}")
        for m in partial[:10]:
            print(f"  empty column: {json.dumps(m)}")
        return 0 if listed == full == args.boards else 1
    print("one 3 s run: user  listed  every_column  columns_filled_per_board  queue_drops  follow_ups  load")
    for uid in (None, args.user):
        for run in range(1, args.runs + 1):
            listed, full, filled, _, _, dropped, follow_ups = one_run(find, macs, uid)
            print(f"  {run:>2} {'root' if uid is None else 'uid ' + str(uid):>9}  {listed:>5}/{args.boards}  "
                  f"{full:>5}/{args.boards}  {filled:.2f}/{len(COLUMNS)}  {dropped:>11}  {follow_ups:>10}  "
                  f"{os.getloadavg()[0]:4.0f}", flush=True)
            time.sleep(1)
    totals = []
    complete_totals = []
    # all_columns_s: until every board was listed with every column in its
    # "appeared" line (filled later, a column shows in the table, not as an
    # event); complete: how many boards were.
    print("run  half_s  90%_s  all_s  all_columns_s  listed  complete  backlog_drops  finder_socket_drops")
    for run in range(1, args.runs + 1):
        drops_before = backlog_drops()
        f = Finder(find, macs)
        deadline = time.monotonic() + 30
        while len(f.complete) < args.boards and time.monotonic() < deadline:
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
        full = sorted(f.complete.values())
        full_total = full[-1] if len(full) == args.boards else float("inf")
        complete_totals.append(full_total)
        print(f"{run:>3}  {half:6.3f}  {ninety:5.3f}  {total:5.3f}  {full_total:13.3f}  {listed}/{args.boards}  "
              f"{f.complete_at_first:>8}  {dropped:13}  {socket_dropped:19}", flush=True)
        time.sleep(1)
    print(f"time until every board is listed: p50 {statistics.median(totals):.3f} s over {args.runs} runs; "
          f"with every column: p50 {statistics.median(complete_totals):.3f} s", flush=True)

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
          f"{f.count()} machines, {f.events} events ({60 * f.events / wall:.1f} a minute); "
          f"backlog drops {backlog_drops() - drops_before}, finder socket drops {socket_dropped}; "
          f"load average {os.getloadavg()[0]:.0f}; "
          f"ended {f.exit_seconds:.2f} s after SIGINT ({f.exit_cpu:.3f} s of it on a CPU, "
          f"{f.exit_queued:.2f} s waiting for one)", flush=True)
    for kind, n in sorted(f.kinds.items()):
        print(f"  {n:>5}  {kind}", flush=True)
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
    ap.add_argument("--user", type=int, default=65534, help="the unprivileged user's id")
    ap.add_argument("--check", action="store_true", help="one unprivileged run; exit 1 on a missing board or column")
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
              "--runs", str(args.runs), "--listen", str(args.listen), "--interval", str(args.interval),
              "--user", str(args.user), *(["--check"] if args.check else [])]
    farm = subprocess.Popen([FARM, "--boards", str(args.boards), "--interval", str(args.interval),
                             "--daemon", os.path.realpath(args.daemon), "--prefix", args.prefix, "--", *inside])
    # The farm tears itself down on INT and TERM.
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda n, _: farm.send_signal(n))
    return farm.wait()


if __name__ == "__main__":
    sys.exit(main())
