#!/usr/bin/python3
"""Fault-and-soak run of corvos-discovery on a board in network namespaces.

Started by scripts/soak.sh. Builds a board with tests/netns/board_sandbox.sh,
runs the real daemon in it (periodic bursts every INTERVAL seconds, recovery
button on GPIO 17) for the given time, and meanwhile:

  - floods UDP port 14235 from the lan side, several thousand datagrams a
    second of mixed sizes up to 65507 bytes, unicast and to the subnet
    broadcast from SENDERS on-link addresses (more than the responder's
    table of senders holds, so each one's budget is forgotten and given
    afresh, and the 16-per-pass ceiling is what limits the answers), and
    from an off-link address;
  - presses and releases the button, deletes its value file, fills it with
    bytes that are not UTF-8, and creates it again;
  - churns the identity files (model, hostname, platform, corvd.toml):
    ordinary values, bytes that are not UTF-8, NULs and blanks, empty files,
    huge files, deletions;
  - takes the board's default route away and puts it back;
  - sends the harmless signals SIGWINCH, SIGCHLD, SIGURG and SIGCONT;
  - closes the daemon's standard output (the reader goes away) at 70 % of
    the run.

Every few seconds it samples the daemon: alive, VmRSS, open descriptors. At
the end it checks that the daemon lived throughout; that the descriptors
stayed at their baseline (plus the burst's socket and a file being read) and
the memory flat after the warm-up; that periodic bursts kept their schedule
(from the log while standard output was open, from the beacons on the wire
after); that no loop pass answered more than 16 requests (from the log, and
from the replies on the wire, grouped by the pause between passes); and that
the daemon still answered and still sent bursts at the end.

Exit status 0 when every check holds, 1 otherwise, 77 when not root.
"""

import argparse
import ctypes
import os
import random
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

BOARD_IP = "192.0.2.10"
LAN_IP = "192.0.2.1"
LAN_BROADCAST = "192.0.2.255"
OFFLINK_IP = "198.51.100.7"
PORT = 14235
BEACON_PORT = 14237
GPIO = 17
MAX_PER_PASS = 16
# The flood's on-link senders, at 192.0.2.100 and up.
SENDERS = 96
# Loop passes are separated by a 200 ms pause: answers less than this apart
# belong to the same pass. (A slow pass can only split a group, never merge
# two passes, so a group above 16 is a real fault.)
PASS_GAP = 0.1
HUGE = 1 << 20
CLONE_NEWNET = 0x40000000
SO_TIMESTAMPNS = 35
LOG_LINE = re.compile(
    r"^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{6})Z +(INFO|WARN|ERROR|DEBUG|TRACE) corvos_discovery: (.*)$")

_libc = ctypes.CDLL(None, use_errno=True)


def setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns")


def log_time(m):
    import calendar
    secs = calendar.timegm(tuple(int(m.group(i)) for i in range(1, 7)))
    return secs + int(m.group(7)) / 1e6


def groups(times, gap):
    """Sizes of the runs of `times` (sorted) whose neighbours are < gap apart."""
    sizes, last = [], None
    for t in times:
        if last is None or t - last >= gap:
            sizes.append(0)
        sizes[-1] += 1
        last = t
    return sizes


def group_starts(times, gap):
    starts, last = [], None
    for t in times:
        if last is None or t - last >= gap:
            starts.append(t)
        last = t
    return starts


class Soak:
    def __init__(self, args):
        self.args = args
        self.name = args.name or "soak%d" % os.getpid()
        self.sandbox = args.sandbox
        self.lock = threading.Lock()
        self.stop = threading.Event()
        self.log_lines = []          # (wall time, level, message)
        self.stdout_closed_at = None  # wall time
        self.close_stdout = threading.Event()
        self.replies = []            # (kernel time, kind, socket label)
        self.beacons = []            # kernel time
        self.sent = {"on-link": 0, "broadcast": 0, "off-link": 0}
        self.send_errors = 0
        self.route_down = []         # [start, end] wall times
        self.samples = []            # (wall, rss kB, fds)
        self.events = []             # (wall, text)
        self.failures = []

    # --- sandbox --------------------------------------------------------
    def sb(self, *args, **kw):
        return subprocess.run([self.sandbox, *args], check=True, **kw)

    def note(self, text):
        self.events.append((time.time(), text))

    def fail(self, text):
        self.failures.append(text)

    def setup(self):
        env = dict(os.environ, SANDBOX_OWNER=str(os.getpid()))
        subprocess.run([self.sandbox, "up", self.name], check=True, env=env)
        self.dir = subprocess.run([self.sandbox, "dir", self.name], check=True,
                                  capture_output=True, text=True).stdout.strip()
        os.makedirs(self.dir + "/etc/upper/corvos", exist_ok=True)
        os.makedirs(self.dir + "/gpio/gpio%d" % GPIO, exist_ok=True)
        self.value = self.dir + "/gpio/gpio%d/value" % GPIO
        with open(self.dir + "/etc/upper/corvos/model", "w") as f:
            f.write("s19jpro\n")
        with open(self.dir + "/etc/upper/hostname", "w") as f:
            f.write("soak-board\n")
        with open(self.value, "w") as f:
            f.write("1\n")

        # The lan side's sockets are made inside the lan namespace; they
        # stay there when this thread goes back.
        host_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
        lan_ns = os.open("/run/netns/%s-lan" % self.name, os.O_RDONLY)
        try:
            setns(lan_ns)

            def udp(bind_ip, broadcast=False):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
                if broadcast:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
                s.bind((bind_ip, 0))
                s.setblocking(False)
                return s

            lan = "%s-lan" % self.name
            subprocess.run(["ip", "-n", lan, "-batch", "-"], check=True, text=True,
                           input="".join("addr add 192.0.2.%d/24 dev lan0\n" % (100 + i) for i in range(SENDERS)))
            self.on_link = [udp("192.0.2.%d" % (100 + i)) for i in range(SENDERS)]
            self.bcast = [udp("192.0.2.%d" % (100 + i), broadcast=True) for i in range(SENDERS)]
            self.off_link = udp(OFFLINK_IP)
            self.beacon_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.beacon_sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            self.beacon_sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            self.beacon_sock.bind(("0.0.0.0", BEACON_PORT))
            self.beacon_sock.setblocking(False)
        finally:
            setns(host_ns)
            os.close(host_ns)
            os.close(lan_ns)

    def start_daemon(self):
        env = dict(os.environ, NO_COLOR="1")
        env.pop("CORVOS_DISCOVERY_LOG", None)
        # A fixed mmap threshold: the buffers of huge files go back to the
        # system when freed, so VmRSS shows what the daemon holds rather than
        # where glibc's adaptive threshold happens to stand.
        env["GLIBC_TUNABLES"] = "glibc.malloc.mmap_threshold=131072"
        self.stderr_path = self.args.workdir + "/daemon.stderr"
        self.stdout_path = self.args.workdir + "/daemon.log"
        self.proc = subprocess.Popen(
            [self.sandbox, "exec", self.name, "--corvd", "--", self.args.daemon,
             "--interval-seconds", str(self.args.interval), "--button-gpio", str(GPIO)],
            stdout=subprocess.PIPE, stderr=open(self.stderr_path, "wb"), env=env)
        self.pid = None
        deadline = time.time() + 20
        while time.time() < deadline and self.pid is None:
            out = subprocess.run([self.sandbox, "ps", self.name], capture_output=True, text=True).stdout
            for line in out.splitlines():
                pid, _, comm = line.partition(" ")
                if comm.startswith("corvos-discover") or comm.startswith("memcheck"):
                    self.pid = int(pid)
            time.sleep(0.05)
        if self.pid is None:
            raise RuntimeError("the daemon did not start")

    # --- threads --------------------------------------------------------
    def read_log(self):
        fd = self.proc.stdout.fileno()
        buf = b""
        with open(self.stdout_path, "wb") as out:
            while not self.stop.is_set():
                if self.close_stdout.is_set():
                    self.proc.stdout.close()  # the reader goes away: EPIPE from now on
                    self.stdout_closed_at = time.time()
                    return
                r, _, _ = select.select([fd], [], [], 0.1)
                if not r:
                    continue
                chunk = os.read(fd, 65536)
                if not chunk:
                    return
                out.write(chunk)
                buf += chunk
                *lines, buf = buf.split(b"\n")
                for raw in lines:
                    m = LOG_LINE.match(raw.decode("utf-8", "replace"))
                    if m:
                        with self.lock:
                            self.log_lines.append((log_time(m), m.group(8), m.group(9)))

    def flood(self):
        rate = self.args.rate
        sizes_small = list(range(0, 600))
        rng = random.Random(7)
        payloads = {}

        def payload(n):
            if n not in payloads:
                payloads[n] = os.urandom(n)
            return payloads[n]

        targets = [(self.on_link, (BOARD_IP, PORT), "on-link"),
                   (self.bcast, (LAN_BROADCAST, PORT), "broadcast"),
                   (self.off_link, (BOARD_IP, PORT), "off-link")]
        tick = 0.01
        next_t = time.monotonic()
        while not self.stop.is_set():
            for _ in range(max(1, int(rate * tick))):
                r = rng.random()
                if r < 0.80:
                    n = rng.choice(sizes_small)
                elif r < 0.97:
                    n = rng.randrange(600, 9000)
                else:
                    n = rng.choice((65507, rng.randrange(9000, 65508)))
                sock, dest, label = targets[0] if r < 0.6 else targets[1] if r < 0.8 else targets[2]
                if label == "broadcast" and n > 1472:
                    sock, dest, label = targets[0]
                if isinstance(sock, list):
                    sock = rng.choice(sock)
                try:
                    sock.sendto(payload(n), dest)
                    self.sent[label] += 1
                except OSError:
                    self.send_errors += 1
            next_t += tick
            delay = next_t - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                next_t = time.monotonic()

    def receive(self):
        socks = {self.off_link: "off-link", self.beacon_sock: "beacon"}
        socks.update({s: "on-link" for s in self.on_link})
        socks.update({s: "broadcast" for s in self.bcast})
        while not self.stop.is_set():
            r, _, _ = select.select(list(socks), [], [], 0.1)
            for s in r:
                while True:
                    try:
                        data, anc, _, addr = s.recvmsg(65536, 64)
                    except BlockingIOError:
                        break
                    t = time.time()
                    for level, kind, cdata in anc:
                        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                            sec, nsec = struct.unpack("qq", cdata[:16])
                            t = sec + nsec / 1e9
                    label = socks[s]
                    if label == "beacon":
                        self.beacons.append(t)
                    elif addr == (BOARD_IP, PORT):
                        self.replies.append((t, "ipmac" if data.startswith(b"ipmac:") else "line", label))

    # --- faults ---------------------------------------------------------
    def board_sh(self, script):
        """Runs a shell command in the daemon's own mount namespace (its /etc)."""
        subprocess.run(["nsenter", "-t", str(self.pid), "-m", "--", "/bin/sh", "-c", script],
                       check=False, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def churn_identity(self, step):
        files = ["/etc/corvos/model", "/etc/hostname", "/etc/corvos/platform", "/etc/corvd.toml"]
        path = files[step % len(files)]
        kind = (step // len(files)) % 8
        if step < 4:
            kind = 5  # the warm-up meets a huge file of each kind first
        contents = {
            0: "printf 's19kpro\\n'",
            1: "printf 'bad\\377\\376utf8\\n'",
            2: "printf '\\000\\000  \\000'",
            3: ": ",
            4: "printf 'model = \"s21\"\\ntarget = am3-s21\\n'",
            5: "head -c %d /dev/zero | tr '\\0' 'a'" % HUGE,
            6: "head -c %d /dev/urandom" % HUGE,
            7: None,
        }[kind]
        if contents is None:
            self.board_sh("rm -f %s" % path)
        else:
            self.board_sh("mkdir -p /etc/corvos; %s > %s.tmp && mv %s.tmp %s" % (contents, path, path, path))
        return "%s kind %d" % (path, kind)

    def button(self, step):
        action = step % 6
        try:
            if action == 0:
                open(self.value, "w").write("0\n")
            elif action == 1:
                open(self.value, "w").write("1\n")
            elif action == 2:
                os.unlink(self.value)
            elif action == 3:
                open(self.value, "w").write("0\n")
            elif action == 4:
                open(self.value, "wb").write(b"\xff\xfe\n")
            else:
                open(self.value, "w").write(" 1 \n")
        except OSError:
            pass

    def route(self, up):
        cmd = ["ip", "-n", self.name + "-board", "route", "add" if up else "del", "default"]
        if up:
            cmd += ["via", LAN_IP]
        subprocess.run(cmd, check=False, stderr=subprocess.DEVNULL)

    def sample(self):
        try:
            with open("/proc/%d/status" % self.pid) as f:
                status = f.read()
            state = re.search(r"^State:\s+(\S)", status, re.M).group(1)
            rss = int(re.search(r"^VmRSS:\s+(\d+)", status, re.M).group(1))
            fds = len(os.listdir("/proc/%d/fd" % self.pid))
        except (OSError, AttributeError):
            self.samples.append((time.time(), None, None))
            return
        if state == "Z":
            self.samples.append((time.time(), None, None))
            return
        self.samples.append((time.time(), rss, fds))

    # --- the run --------------------------------------------------------
    def run(self):
        a = self.args
        self.setup()
        self.start_daemon()
        threads = [threading.Thread(target=f, daemon=True) for f in (self.read_log, self.receive)]
        for t in threads:
            t.start()
        deadline = time.time() + 10
        while time.time() < deadline and not any("listening for Bitmain" in m for _, _, m in self.log_lines):
            time.sleep(0.05)
        flooder = threading.Thread(target=self.flood, daemon=True)
        flooder.start()
        threads.append(flooder)

        self.t0 = time.time()
        self.end = self.t0 + a.seconds
        # One whole round of the identity churn (32 steps of 0.5 s) and a
        # little more before memory counts.
        self.warmup_end = self.t0 + min(18.0, a.seconds * 0.3)
        close_at = self.t0 + a.seconds * 0.7
        step = 0
        signals = [signal.SIGWINCH, signal.SIGCHLD, signal.SIGURG, signal.SIGCONT]
        route_cycle = 12.0
        route_is_down = False
        next_sample = self.t0
        while time.time() < self.end:
            now = time.time()
            if now >= next_sample:
                self.sample()
                next_sample += a.sample_every
            self.note("identity " + self.churn_identity(step))
            if step % 3 == 0:
                self.button(step // 3)
            try:
                os.kill(self.pid, signals[step % len(signals)])
            except ProcessLookupError:
                pass
            phase = (now - self.t0) % route_cycle
            if not route_is_down and 6.0 <= phase < 9.0:
                self.route(False)
                route_is_down = True
                self.route_down.append([now, None])
            elif route_is_down and not (6.0 <= phase < 9.0):
                self.route(True)
                route_is_down = False
                self.route_down[-1][1] = time.time()
            if now >= close_at and not self.close_stdout.is_set():
                self.close_stdout.set()
                self.note("standard output closed")
            step += 1
            time.sleep(0.5)
        if route_is_down:
            self.route(True)
            self.route_down[-1][1] = time.time()
        self.sample()
        self.stop.set()
        for t in threads:
            t.join(timeout=5)
        alive_at_end = self.proc.poll() is None and self.samples[-1][1] is not None
        self.proc.kill()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        self.check(alive_at_end)

    # --- the verdict ----------------------------------------------------
    def check(self, alive_at_end):
        a = self.args
        print("soak: %.0f s, interval %d s, flood %d datagrams/s requested" % (a.seconds, a.interval, a.rate))
        sent_total = sum(self.sent.values())
        print("  flood: %d datagrams sent (%s), %.0f/s, %d send errors" % (
            sent_total, ", ".join("%s %d" % kv for kv in self.sent.items()),
            sent_total / a.seconds, self.send_errors))

        # Alive throughout.
        dead = [t for t, rss, _ in self.samples if rss is None]
        if dead or not alive_at_end:
            self.fail("the daemon died (%d dead samples; alive at end: %s)" % (len(dead), alive_at_end))

        # Descriptors and memory.
        live = [(t, rss, fds) for t, rss, fds in self.samples if rss is not None]
        after = [s for s in live if s[0] >= self.warmup_end]
        if len(after) >= 2:
            base_fds = min(f for _, _, f in after)
            fd_values = sorted(set(f for _, _, f in live))
            late_min = min(f for _, _, f in after[len(after) // 2:])
            print("  descriptors: baseline %d, seen %s" % (base_fds, fd_values))
            if max(f for _, _, f in after) > base_fds + 2 or late_min != base_fds:
                self.fail("open descriptors did not stay flat: %s" % [f for _, _, f in after])
            # Resting memory: the median of each third after the warm-up (a
            # sample may catch a burst or a read of a huge file in flight).
            warm = [r for t, r, _ in live if t < self.warmup_end]
            rss_after = [r for _, r, _ in after]
            third = max(1, len(rss_after) // 3)
            first = sorted(rss_after[:third])[third // 2]
            last = sorted(rss_after[-third:])[third // 2]
            print("  VmRSS kB: warm-up peak %d; after warm-up min %d, max %d, median of first third %d, of last third %d" % (
                max(warm or [0]), min(rss_after), max(rss_after), first, last))
            if last > first + a.rss_slack_kb:
                self.fail("VmRSS grew: median %d kB, then %d kB" % (first, last))
            if max(rss_after) > max(warm or [0]) + a.transient_kb:
                self.fail("VmRSS went %d kB above the warm-up peak" % (max(rss_after) - max(warm or [0])))
        else:
            self.fail("too few samples after the warm-up")

        # The log, while standard output was open.
        lines = list(self.log_lines)
        closed_at = self.stdout_closed_at or float("inf")
        answered = [t for t, _, m in lines if m.startswith("answered IP Reporter discovery request")]
        per_pass = groups(answered, PASS_GAP)
        print("  log: %d lines before standard output closed; %d answered requests in %d passes, most in one pass %d" % (
            len(lines), len(answered), len(per_pass), max(per_pass or [0])))
        if not per_pass:
            self.fail("no answered request in the log")
        if max(per_pass or [0]) > MAX_PER_PASS:
            self.fail("a pass answered %d requests (log)" % max(per_pass))
        if len([t for t in answered if t > self.end - a.seconds * 0.35]) == 0 and closed_at > self.end:
            self.fail("no answers late in the run")

        counts = {}
        for _, level, m in lines:
            key = m.split(" target=")[0].split(" error=")[0].split(" gpio=")[0].split(" peer=")[0].split(" model=")[0].split(" port=")[0]
            counts[(level, key)] = counts.get((level, key), 0) + 1
        for (level, key), n in sorted(counts.items(), key=lambda kv: -kv[1]):
            print("    %6d %s %s" % (n, level, key))
        unexpected = [k for k in counts if k[0] not in ("INFO", "WARN")
                      or k[1] in ("IP Reporter discovery receive failed", "discovery service exited with error",
                                  "periodic discovery burst failed", "button-triggered discovery burst failed")]
        if unexpected:
            self.fail("unexpected events: %s" % unexpected)

        # Periodic bursts on schedule: one interval after the end of the
        # previous one (a burst lasts about a second); a button burst in the
        # pass before, the pause and a pass of 16 answers read from huge
        # files may delay one by up to about three seconds more. A missed
        # burst would leave a gap of two intervals.
        periodic = []
        button_pending = False
        for t, _, m in lines:
            if m.startswith("recovery-button edge triggered"):
                button_pending = True
            elif m.startswith("discovery burst sent"):
                if not button_pending:
                    periodic.append(t)
                button_pending = False
        gaps = [b - a_ for a_, b in zip(periodic, periodic[1:])]
        lo, hi = a.interval + 0.9, a.interval + 1.0 + a.schedule_slack
        late = [round(g, 2) for g in gaps if not lo <= g <= hi]
        print("  periodic bursts (log): %d, gaps %.2f..%.2f s (allowed %.1f..%.1f)" % (
            len(periodic), min(gaps or [0]), max(gaps or [0]), lo, hi))
        if len(periodic) < 2 or late:
            self.fail("periodic bursts off schedule: %s" % (late or "fewer than two"))
        presses = sum(1 for _, _, m in lines if m.startswith("recovery-button edge triggered"))
        print("  button-triggered bursts (log): %d" % presses)
        if presses == 0:
            self.fail("no button press triggered a burst")

        # The wire, the whole run: replies per pass and bursts after the
        # log went away.
        ipmac = sorted(t for t, kind, _ in self.replies if kind == "ipmac")
        wire_pass = groups(ipmac, PASS_GAP)
        by_label = {}
        for _, kind, label in self.replies:
            by_label[label] = by_label.get(label, 0) + 1
        print("  wire: %d replies (%s); %d answered requests in %d passes, most in one pass %d" % (
            len(self.replies), ", ".join("%s %d" % kv for kv in sorted(by_label.items())),
            len(ipmac), len(wire_pass), max(wire_pass or [0])))
        if max(wire_pass or [0]) > MAX_PER_PASS:
            self.fail("a pass answered %d requests (wire)" % max(wire_pass))
        tail = [t for t in ipmac if t > max(closed_at, self.end - 10)]
        if not tail:
            self.fail("no replies on the wire after standard output closed / at the end")
        bursts = group_starts(sorted(self.beacons), 0.6)
        after_close = [t for t in bursts if t > closed_at]
        print("  wire: %d beacons in %d bursts; %d bursts after standard output closed" % (
            len(self.beacons), len(bursts), len(after_close)))
        if closed_at < self.end:
            span = self.end - closed_at
            want = int(span // (a.interval + 1.0 + a.schedule_slack)) - 1
            if len(after_close) < max(1, want):
                self.fail("only %d bursts on the wire in the %.0f s after standard output closed" % (
                    len(after_close), span))

        # Standard error: the lost lines are reported, nothing else.
        with open(self.stderr_path, "rb") as f:
            err = f.read().decode("utf-8", "replace")
        diag = err.count("failed to write log event")
        print("  stderr: %d bytes, %d reports of a lost log line" % (len(err), diag))
        if self.stdout_closed_at and diag == 0:
            self.fail("no report of lost log lines after standard output closed")
        if re.search(r"runtime error:|Sanitizer|Segmentation|Aborted", err):
            self.fail("sanitizer or crash report on standard error")

        if self.failures:
            for f in self.failures:
                print("FAILED: " + f)
            return 1
        print("soak: all checks hold")
        return 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--daemon", required=True)
    p.add_argument("--sandbox", required=True)
    p.add_argument("--name", help="the board sandbox's name (default soakPID)")
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--interval", type=int, default=5)
    p.add_argument("--rate", type=int, default=4000)
    p.add_argument("--sample-every", type=float, default=2.0)
    p.add_argument("--rss-slack-kb", type=int, default=256)
    p.add_argument("--transient-kb", type=int, default=8192)
    p.add_argument("--schedule-slack", type=float, default=3.5)
    p.add_argument("--workdir", required=True)
    args = p.parse_args()
    if os.geteuid() != 0:
        print("skipped: the soak run needs root for the board's network namespaces")
        return 77
    soak = Soak(args)
    try:
        soak.run()
        status = 1 if soak.failures else 0
        if not soak.failures:
            pass
    finally:
        subprocess.run([args.sandbox, "down", soak.name], check=False)
    with open(args.workdir + "/events.txt", "w") as f:
        for t, text in soak.events:
            f.write("%.3f %s\n" % (t, text))
        for t, rss, fds in soak.samples:
            f.write("%.3f sample rss=%s fds=%s\n" % (t, rss, fds))
    return status


if __name__ == "__main__":
    sys.exit(main())
