#!/usr/bin/python3
"""Runs the daemons of a farm built by scripts/farm.sh, probes them from the
operator's namespace and prints what the farm did.

The plan file holds one board a line: namespace, address, MAC, host name.
Each daemon runs under "ip netns exec" (which gives it the namespace's
/etc/netns/<namespace>/hostname) in a pid namespace of its own with its own
/proc, its output going to <workdir>/<namespace>.log.

While the boards run, the operator sends probes, one a second, alternately to
the segment's broadcast address and to 255.255.255.255, each from a fresh
socket on an ephemeral port, and takes every reply's kernel receive time. A
board answers a probe when a reply from its address arrives within the probe
window. At the end it reads, per daemon, the CPU time, VmRSS, the drops of the
listening socket (/proc/<pid>/net/udp, port 14235) and, from the log, the
requests it answered for other boards.

With --run COMMAND... the operator does not probe: once every daemon listens,
COMMAND runs in the operator's namespace (FARM_PLAN and FARM_OPERATOR in its
environment), and the farm stops when it ends.

Exit status 0; with --check, 1 when a check fails; with --run, the command's.
"""

import argparse
import ctypes
import datetime
import json
import math
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import time

IP_REPORTER_PORT = 14235
OPERATOR_IP = "198.18.0.1"
SEGMENT_BROADCAST = "198.18.255.255"
LIMITED_BROADCAST = "255.255.255.255"
PROBE_PAYLOAD = b"corvos-farm operator probe"
CLONE_NEWNET = 0x40000000
SO_TIMESTAMPNS = 35
SO_RCVBUFFORCE = 33
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")

ANSWERED = re.compile(
    r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z +INFO corvos_discovery: "
    r"answered IP Reporter discovery request peer=(\d+\.\d+\.\d+\.\d+):\d+ "
)


class Stopped(Exception):
    pass


def on_signal(signum, _frame):
    raise Stopped(signum)


def setns(path):
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, os.strerror(err))
    finally:
        os.close(fd)


def percentile(sorted_values, p):
    """The nearest-rank percentile."""
    if not sorted_values:
        return None
    rank = max(0, math.ceil(p / 100.0 * len(sorted_values)) - 1)
    return sorted_values[rank]


class Board:
    def __init__(self, line):
        self.ns, self.ip, self.mac, self.host = line.split()
        self.launcher = None  # ip netns exec, then unshare
        self.pid = None  # the daemon
        self.cpu_start = None
        self.cpu_end = None
        self.wait_start = None
        self.wait_end = None
        self.rss_kb = None
        self.drops = None
        self.died = False


class Probe:
    def __init__(self, kind, sock, sent):
        self.kind = kind
        self.sock = sock
        self.sent = sent
        self.first = {}  # board address -> kernel receive time of its first reply


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def runqueue_wait_seconds(pid):
    """Time the process spent runnable but waiting for a CPU."""
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[1]) / 1e9


def machine_losses():
    """Frames the whole machine lost where the farm's boards would not: the
    input backlog's drops and neighbour-table overflows, over all CPUs."""
    backlog = 0
    with open("/proc/1/net/softnet_stat") as f:
        for line in f:
            backlog += int(line.split()[1], 16)
    table_full = 0
    with open("/proc/1/net/stat/arp_cache") as f:
        head = next(f).split()
        col = head.index("table_fulls")
        for line in f:
            table_full += int(line.split()[col], 16)
    return backlog, table_full


def vm_rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return None


def listener_drops(pid):
    """The drops of the socket bound to port 14235 in the daemon's namespace."""
    with open("/proc/%d/net/udp" % pid) as f:
        next(f)
        for line in f:
            cols = line.split()
            if cols[1].endswith(":%04X" % IP_REPORTER_PORT) and cols[2] == "00000000:0000":
                return int(cols[-1])
    return None


class Farm:
    def __init__(self, args):
        self.args = args
        with open(args.plan) as f:
            self.boards = [Board(line) for line in f if line.strip()]
        self.by_ip = {b.ip: b for b in self.boards}
        self.probes = []
        self.t0 = self.t_end = None
        self.command = None

    def start(self):
        env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"), "NO_COLOR": "1"}
        env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        began = time.monotonic()
        for b in self.boards:
            # A pid namespace with its own /proc, as on a board: the daemon
            # looks for corvd among the processes it sees.
            with open(os.path.join(self.args.workdir, b.ns + ".log"), "wb") as out, \
                    open(os.path.join(self.args.workdir, b.ns + ".err"), "wb") as err:
                b.launcher = subprocess.Popen(
                    ["ip", "netns", "exec", b.ns, "unshare", "--pid", "--fork", "--kill-child", "--mount-proc",
                     self.args.daemon, "--interval-seconds", str(self.args.interval)],
                    stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env)
        # "ip netns exec" becomes unshare, whose one child becomes the daemon.
        deadline = time.monotonic() + 30 + len(self.boards) * 0.1
        pending = list(self.boards)
        while pending and time.monotonic() < deadline:
            still = []
            for b in pending:
                if b.launcher.poll() is not None:
                    raise RuntimeError("the daemon of %s exited with status %d: %s" % (
                        b.ns, b.launcher.returncode, self.tail(b.ns + ".err") or self.tail(b.ns + ".log")))
                try:
                    with open("/proc/%d/task/%d/children" % (b.launcher.pid, b.launcher.pid)) as f:
                        child = f.read().split()
                    if child and os.readlink("/proc/%s/exe" % child[0]) == self.args.daemon \
                            and listener_drops(int(child[0])) is not None:
                        b.pid = int(child[0])
                        continue
                except (OSError, ValueError):
                    pass
                still.append(b)
            pending = still
            if pending:
                time.sleep(0.05)
        if pending:
            raise RuntimeError("%d daemons did not start listening" % len(pending))
        print("farm: %d daemons listening after %.1f s" % (len(self.boards), time.monotonic() - began),
              file=sys.stderr, flush=True)

    def tail(self, name):
        try:
            with open(os.path.join(self.args.workdir, name), "rb") as f:
                return f.read()[-400:].decode("utf-8", "replace").strip()
        except OSError:
            return ""

    def new_probe(self, kind, dst):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        s.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 1 << 22)
        s.bind((OPERATOR_IP, 0))
        s.setblocking(False)
        sent = time.time()
        s.sendto(PROBE_PAYLOAD, (dst, IP_REPORTER_PORT))
        self.probes.append(Probe(kind, s, sent))

    def receive(self, probe):
        while True:
            try:
                data, anc, _, addr = probe.sock.recvmsg(2048, 256)
            except BlockingIOError:
                return
            when = time.time()
            for level, kind, value in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", value[:16])
                    when = sec + nsec / 1e9
            # A reply read only after the window had closed does not count.
            if addr[0] in self.by_ip and addr[0] not in probe.first and when - probe.sent <= self.args.probe_window:
                probe.first[addr[0]] = when

    def run(self):
        a = self.args
        for b in self.boards:
            b.cpu_start = cpu_seconds(b.pid)
            b.wait_start = runqueue_wait_seconds(b.pid)
        self.losses_start = machine_losses()
        self.t0 = time.time()
        start = time.monotonic()
        probing_ends = start + a.seconds
        ends = probing_ends + a.probe_window
        next_probe = start
        kinds = [("segment", SEGMENT_BROADCAST), ("limited", LIMITED_BROADCAST)]
        open_probes = []
        count = 0
        while True:
            now = time.monotonic()
            if now >= ends:
                break
            if now >= next_probe and now < probing_ends:
                kind, dst = kinds[count % 2]
                self.new_probe(kind, dst)
                open_probes.append((now + a.probe_window, self.probes[-1]))
                count += 1
                next_probe += a.probe_every / 2.0
            # Probes past their window take no more replies.
            for deadline, p in [x for x in open_probes if x[0] <= now]:
                self.receive(p)
                p.sock.close()
            open_probes = [x for x in open_probes if x[0] > now]
            wake = min([ends] + ([next_probe] if next_probe < probing_ends else []) + [d for d, _ in open_probes])
            ready, _, _ = select.select([p.sock for _, p in open_probes], [], [], max(0.0, wake - time.monotonic()))
            for _, p in open_probes:
                if p.sock in ready:
                    self.receive(p)
        for _, p in open_probes:
            self.receive(p)
            p.sock.close()
        self.t_end = time.time()
        self.losses_end = machine_losses()
        for b in self.boards:
            if b.launcher.poll() is not None:
                b.died = True
                continue
            try:
                b.cpu_end = cpu_seconds(b.pid)
                b.wait_end = runqueue_wait_seconds(b.pid)
                b.rss_kb = vm_rss_kb(b.pid)
                b.drops = listener_drops(b.pid)
            except OSError:
                b.died = True

    def run_command(self):
        """The operator's command, while the farm runs: its exit status."""
        env = dict(os.environ, FARM_PLAN=os.path.realpath(self.args.plan), FARM_OPERATOR=self.args.operator)
        self.command = subprocess.Popen(self.args.run, stdin=subprocess.DEVNULL, env=env)
        return self.command.wait()

    def stop(self):
        if self.command and self.command.poll() is None:
            self.command.terminate()
            try:
                self.command.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.command.kill()
                self.command.wait()
        # unshare --kill-child takes its daemon along.
        for b in self.boards:
            if b.launcher and b.launcher.poll() is None:
                b.launcher.kill()
        for b in self.boards:
            if b.launcher:
                try:
                    b.launcher.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    pass
        for p in self.probes:
            if p.sock.fileno() >= 0:
                p.sock.close()

    def between_boards(self):
        """Requests answered for a board's address, per board, within the run."""
        counts = {}
        for b in self.boards:
            n = 0
            try:
                with open(os.path.join(self.args.workdir, b.ns + ".log"), "r", errors="replace") as f:
                    for line in f:
                        m = ANSWERED.match(line)
                        if not m or m.group(2) not in self.by_ip:
                            continue
                        t = datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f").replace(
                            tzinfo=datetime.timezone.utc).timestamp()
                        if self.t0 <= t <= self.t_end:
                            n += 1
            except OSError:
                pass
            counts[b.ns] = n
        return counts

    def report(self):
        a = self.args
        n = len(self.boards)
        span = self.t_end - self.t0
        figures = {"boards": n, "seconds": round(span, 3), "interval_seconds": a.interval,
                   "daemon": a.daemon, "probe_window_seconds": a.probe_window, "probes": {}}
        failures = []
        rows = []
        for kind, dst in (("segment", SEGMENT_BROADCAST), ("limited", LIMITED_BROADCAST)):
            probes = [p for p in self.probes if p.kind == kind]
            answered = [len(p.first) / n for p in probes]
            within = [sum(1 for t in p.first.values() if t - p.sent <= a.limit) / n for p in probes]
            lat = sorted((t - p.sent) * 1000 for p in probes for t in p.first.values())
            late = sum(n - sum(1 for t in p.first.values() if t - p.sent <= a.limit) for p in probes)
            f = {"probes": len(probes),
                 "answered_mean": sum(answered) / len(answered) if answered else None,
                 "answered_min": min(answered) if answered else None,
                 "within_limit_mean": sum(within) / len(within) if within else None,
                 "within_limit_min": min(within) if within else None,
                 "latency_ms_p50": percentile(lat, 50), "latency_ms_p99": percentile(lat, 99),
                 "latency_ms_max": lat[-1] if lat else None,
                 "unanswered_past_limit": late}
            figures["probes"][kind] = f
            label = "probe to %s" % dst
            rows.append((label + ": probes", "%d" % len(probes)))
            rows.append((label + ": boards answering (mean / min)", "%s / %s" % (
                pct(f["answered_mean"]), pct(f["answered_min"]))))
            rows.append((label + ": boards answering within %.1f s (mean / min)" % a.limit, "%s / %s" % (
                pct(f["within_limit_mean"]), pct(f["within_limit_min"]))))
            rows.append((label + ": reply latency p50 / p99 / max", "%s / %s / %s ms" % (
                ms(f["latency_ms_p50"]), ms(f["latency_ms_p99"]), ms(f["latency_ms_max"]))))
            if not probes:
                failures.append("no %s probe was sent" % kind)
            if late:
                failures.append("%d board-probe pairs of the %s probes unanswered after %.1f s" % (late, kind, a.limit))

        between = self.between_boards()
        total = sum(between.values())
        per_board = [between[b.ns] / span for b in self.boards]
        figures["answered_between_boards"] = {
            "total": total, "per_board_per_second_mean": total / n / span,
            "per_board_per_second_max": max(per_board)}
        rows.append(("announcements answered between boards, per board per second (mean / max)",
                     "%.2f / %.2f (%d in all)" % (total / n / span, max(per_board), total)))
        if total:
            failures.append("boards answered %d requests from other boards" % total)

        live = [b for b in self.boards if not b.died]
        dead = n - len(live)
        drops = [b.drops or 0 for b in live]
        figures["listener_drops"] = {"total": sum(drops), "boards_with_drops": sum(1 for d in drops if d),
                                     "max": max(drops or [0])}
        rows.append(("datagrams dropped by listening sockets (total / boards with drops / max)",
                     "%d / %d / %d" % (sum(drops), sum(1 for d in drops if d), max(drops or [0]))))
        if sum(drops):
            failures.append("listening sockets dropped %d datagrams" % sum(drops))

        cpu = [b.cpu_end - b.cpu_start for b in live]
        rss = [b.rss_kb for b in live if b.rss_kb is not None]
        figures["cpu_seconds"] = {"mean": sum(cpu) / len(cpu) if cpu else None, "max": max(cpu or [0]),
                                  "total": sum(cpu)}
        figures["vm_rss_kb"] = {"mean": sum(rss) / len(rss) if rss else None, "max": max(rss or [0])}
        wait = [b.wait_end - b.wait_start for b in live]
        figures["runqueue_wait_seconds"] = {"mean": sum(wait) / len(wait) if wait else None, "max": max(wait or [0])}
        if cpu:
            rows.append(("CPU time per board (mean / max; all boards)", "%.0f / %.0f ms (%.1f / %.1f %% of a core); %.1f s, %.2f cores" % (
                sum(cpu) / len(cpu) * 1000, max(cpu) * 1000,
                sum(cpu) / len(cpu) / span * 100, max(cpu) / span * 100, sum(cpu), sum(cpu) / span)))
            # The farm shares the machine: time a daemon was ready to run but
            # had no core says how much of its latency is the machine's.
            rows.append(("time a board waited for a core (mean / max)", "%.0f / %.0f ms" % (
                sum(wait) / len(wait) * 1000, max(wait) * 1000)))
        if rss:
            rows.append(("VmRSS per board (mean / max)", "%.0f / %d kB" % (sum(rss) / len(rss), max(rss))))
        backlog, table_full = (e - s for e, s in zip(self.losses_end, self.losses_start))
        figures["machine_losses"] = {"input_backlog_drops": backlog, "neighbour_table_full": table_full}
        rows.append(("the machine's own losses: input backlog drops / neighbour table full", "%d / %d" % (
            backlog, table_full)))
        figures["daemons_died"] = dead
        rows.append(("daemons that died", "%d" % dead))
        if dead:
            failures.append("%d daemons died" % dead)

        print("farm: %d boards, --interval-seconds %d, %.1f s measured (probing %.0f s, then %.1f s for the last replies), %s" % (
            n, a.interval, span, a.seconds, a.probe_window, a.daemon))
        width = max(len(r[0]) for r in rows)
        print("| %-*s | value |" % (width, "measure"))
        print("|%s|-------|" % ("-" * (width + 2)))
        for name, value in rows:
            print("| %-*s | %s |" % (width, name, value))
        figures["failures"] = failures
        if a.json:
            with open(a.json, "w") as f:
                json.dump(figures, f, indent=2)
        if a.check:
            for text in failures:
                print("farm check FAILED: " + text)
            if failures:
                return 1
            print("farm check: all checks hold")
        return 0


def pct(x):
    return "-" if x is None else "%.1f %%" % (x * 100)


def ms(x):
    return "-" if x is None else "%.1f" % x


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--plan", required=True)
    p.add_argument("--operator", required=True, help="the operator's namespace")
    p.add_argument("--daemon", required=True)
    p.add_argument("--seconds", type=float, default=30)
    p.add_argument("--interval", type=int, default=60)
    p.add_argument("--workdir", required=True)
    p.add_argument("--probe-every", type=float, default=2.0, help="seconds between probes of one kind")
    p.add_argument("--probe-window", type=float, default=5.0, help="seconds a probe takes replies")
    p.add_argument("--limit", type=float, default=1.5, help="seconds within which every board must answer")
    p.add_argument("--check", action="store_true")
    p.add_argument("--json")
    p.add_argument("--run", nargs=argparse.REMAINDER, help="a command to run in the operator's namespace instead")
    args = p.parse_args()
    args.daemon = os.path.realpath(args.daemon)
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    farm = Farm(args)
    try:
        setns("/run/netns/" + args.operator)
        farm.start()
        if args.run:
            return farm.run_command()
        farm.run()
    except Stopped as e:
        print("farm: stopped by signal %d" % e.args[0], file=sys.stderr)
        return 128 + e.args[0]
    except (RuntimeError, OSError) as e:
        print("farm: %s" % e, file=sys.stderr)
        return 2
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        farm.stop()
    return farm.report()


if __name__ == "__main__":
    sys.exit(main())
