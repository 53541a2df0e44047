#!/usr/bin/python3
"""End-to-end tests of corvos-find against real daemons on one segment.

A segment is a bridge in a namespace of its own, an operator namespace
(192.0.2.1/24) where corvos-find runs, and boards built by board_sandbox.sh
(their own /etc, /proc, GPIO files and, when asked, a running corvd) whose
lan end is moved onto the bridge, so every board and the operator share one
broadcast domain. The namespaces are built and removed with the shared
helpers of scripts/lib/netns.sh.

    find_test.py --find PATH --daemon PATH [--sandbox PATH] CASE [CASE...]

Exit status 0 when every case passes, 1 when one fails, 77 when the cases
cannot run here (not root).
"""

import argparse
import fcntl
import json
import os
import re
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "lib"))
import netns_tool  # noqa: E402
from cases import SKIP, cannot_run, check, run_cases, wait_until  # noqa: E402
from netns_tool import call  # noqa: E402

OPERATOR_IP = "192.0.2.1"
OPERATOR_MAC = "02:f1:ff:00:00:01"
PREFIX = "findfarm"

LINK_WIDE = [("255.255.255.255", "ff:ff:ff:ff:ff:ff"), ("192.0.2.255", "ff:ff:ff:ff:ff:ff"),
             ("224.0.0.251", "01:00:5e:00:00:fb"), ("224.0.0.22", "01:00:5e:00:00:16")]


def pinned(dev, entries):
    """ip commands for fixed neighbour entries of `dev`."""
    return [f"neigh replace {address} lladdr {mac} dev {dev} nud permanent" for address, mac in entries]


class Board:
    """One board of the segment: a sandbox whose lan end is a bridge port."""

    def __init__(self, segment, index, address, mac):
        self.segment = segment
        self.name = f"{segment.prefix}b{index}"
        self.ns = f"{self.name}-board"
        self.address = address
        self.mac = mac.upper()
        self.proc = None
        self.log = None
        self.dir = None

    def build(self):
        script = self.segment.sandbox
        env = dict(os.environ, SANDBOX_OWNER=str(os.getpid()))
        subprocess.run([script, "up", self.name, "--mac", self.mac.lower()], check=True, env=env)
        self.dir = subprocess.run([script, "dir", self.name], check=True, capture_output=True,
                                  text=True).stdout.strip()
        port = f"p{self.name[-6:]}"
        # Fixed neighbour entries, for the broadcast and multicast addresses
        # too: the kernel's neighbour table is shared by every namespace on
        # the machine, and when a large farm run beside these tests fills it,
        # a datagram that needs a new entry is dropped.
        netns_tool.run(
            call("netns_batch", f"{self.name}-lan", stdin=[f"link set lan0 netns {self.segment.sw} name {port}"]),
            call("netns_attach", self.segment.sw, port, "br0"),
            call("netns_batch", self.ns, stdin=[
                "addr flush dev eth0", f"addr add {self.address}/24 brd + dev eth0",
                f"route replace default via {OPERATOR_IP}",
                *pinned("eth0", LINK_WIDE), *pinned("eth0", [(OPERATOR_IP, OPERATOR_MAC)])]),
            call("netns_batch", self.segment.op, stdin=pinned("op0", [(self.address, self.mac.lower())])))

    def write(self, relative, content):
        base = os.path.join(self.dir, "etc/upper") if relative.startswith("etc/") else self.dir
        path = os.path.join(base, relative[4:] if relative.startswith("etc/") else relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".new", "w") as f:
            f.write(content)
        os.replace(path + ".new", path)

    def start(self, args, corvd=False, env_extra=None):
        cmd = [self.segment.sandbox, "exec", self.name] + (["--corvd"] if corvd else [])
        self.log = tempfile.TemporaryFile()
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "NO_COLOR": "1"}
        env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        env.update(env_extra or {})
        self.proc = subprocess.Popen(cmd + ["--", self.segment.daemon, *args], stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT, env=env)
        return self

    def wait_logged(self, text, timeout=15):
        """Until the daemon's log holds `text`: a loaded machine may take a
        while to build the board and start it."""
        def logged():
            self.log.seek(0)
            return text.encode() in self.log.read()

        check(wait_until(logged, timeout), f"the daemon of {self.name} did not log '{text}'")
        return self

    def wait_listening(self, timeout=15):
        return self.wait_logged("listening for Bitmain IP Reporter discovery requests", timeout)

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()  # unshare --kill-child takes the board's processes with it
            self.proc.wait(timeout=5)

    def run(self, *cmd):
        """A process in the board's network namespace only (a stand-in),
        once it has printed its first line."""
        p = subprocess.Popen(["ip", "netns", "exec", self.ns, *cmd], stdout=subprocess.PIPE)
        self.segment.helpers.append(p)
        check(p.stdout.readline(), f"{cmd} did not start")
        return p


class Segment:
    def __init__(self, ctx):
        self.sandbox = ctx.sandbox
        self.daemon = os.path.realpath(ctx.daemon)
        self.find = os.path.realpath(ctx.find)
        # PREFIX<pid>-sw and -op: netns_sweep_stale knows their owner.
        self.prefix = f"{PREFIX}{os.getpid()}"
        self.sw = f"{self.prefix}-sw"
        self.op = f"{self.prefix}-op"
        self.boards = []
        self.helpers = []

    def __enter__(self):
        try:
            netns_tool.run(
                call("netns_create", self.sw, self.op),
                call("netns_bridge", self.sw, "br0"),
                call("netns_veth", self.op, "op0", self.sw, "pop", OPERATOR_MAC),
                call("netns_attach", self.sw, "pop", "br0"),
                call("netns_address", self.op, "op0", f"{OPERATOR_IP}/24"),
                call("netns_batch", self.op, stdin=pinned("op0", LINK_WIDE)))
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        for p in self.helpers:
            if p.poll() is None:
                p.kill()
                p.wait()
        for b in self.boards:
            b.stop()
        for b in self.boards:
            subprocess.run([self.sandbox, "down", b.name], check=False)
        netns_tool.run(call("netns_destroy", self.op, self.sw), check=False)
        return False

    def board(self, address, mac, model=None, hostname=None):
        b = Board(self, len(self.boards) + 1, address, mac)
        self.boards.append(b)
        b.build()
        if model is not None:
            b.write("etc/corvos/model", model + "\n")
        if hostname is not None:
            b.write("etc/hostname", hostname + "\n")
        return b

    def operator(self, cmd):
        return ["ip", "netns", "exec", self.op, *cmd]

    def run_find(self, args, env=None, timeout=30):
        e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        e.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        e.update(env or {})
        return subprocess.run(self.operator([self.find, *args]), capture_output=True, timeout=timeout, env=e)

    def helper(self, code, *args):
        """A python snippet in the operator namespace, stopped with the segment."""
        p = subprocess.Popen(self.operator([sys.executable, "-c", code, *args]), stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE)
        self.helpers.append(p)
        return p


class Watcher:
    """A running `corvos-find --watch`: its output lines as they come."""

    def __init__(self, segment, args):
        self.proc = subprocess.Popen(segment.operator([segment.find, "--watch", *args]), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        segment.helpers.append(self.proc)
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            with self.lock:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def snapshot(self):
        with self.lock:
            return list(self.lines)

    def events(self):
        out = []
        for line in self.snapshot():
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def wait_event(self, kind, mac, timeout):
        def find():
            return [e for e in self.events() if e.get("event") == kind and e.get("mac") == mac]

        found = wait_until(find, timeout)
        check(found, f"no '{kind}' event for {mac} in {timeout}s; events so far:\n  " + "\n  ".join(self.snapshot()))
        return found

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        rc = self.proc.wait(timeout=5)
        self.reader.join(timeout=2)
        return rc, self.proc.stderr.read().decode("utf-8", "replace")


def json_lines(stdout):
    return [json.loads(line) for line in stdout.decode().splitlines()]


# ---------------------------------------------------------------------------
# Cases

FARM = [
    # address, MAC, model file, host name, corvd running, extra daemon options
    ("192.0.2.100", "02:F1:00:00:00:01", "s19jpro", "rig-01", True, []),
    ("192.0.2.9", "02:F1:00:00:00:02", None, "rig-02", False, ["--model", "Antminer S9", "--api-port", "4028"]),
    ("192.0.2.10", "02:F1:00:00:00:03", "Antminer L7", "rig-03", True, []),
]
FARM_WANT = {
    "02:F1:00:00:00:01": ("192.0.2.100", "Antminer S19j Pro", "rig-01", "alive", 8080),
    "02:F1:00:00:00:02": ("192.0.2.9", "Antminer S9", "rig-02", "dead", 4028),
    "02:F1:00:00:00:03": ("192.0.2.10", "Antminer L7", "rig-03", "alive", 8080),
}


def case_farm(ctx):
    """Several boards: each listed exactly once with what it said, on every
    channel, in every output; the table sorted by address numerically."""
    with Segment(ctx) as seg:
        for address, mac, model, host, corvd, extra in FARM:
            seg.board(address, mac, model, host).start(["--interval-seconds", "1", *extra], corvd=corvd)
        for b in seg.boards:
            b.wait_listening()
        # Host name, corvd state and API port come only with a burst; the
        # boards burst every 2.2 s, and a loaded machine stretches that.
        r = seg.run_find(["--json", "--timeout", "8"])
        check(r.returncode == 0, f"exit {r.returncode}: {r.stderr.decode()}")
        check(r.stderr == b"", f"standard error: {r.stderr.decode()}")
        machines = json_lines(r.stdout)
        check(len(machines) == 3, f"want 3 machines, got:\n{r.stdout.decode()}")
        check([m["ip"] for m in machines] == ["192.0.2.9", "192.0.2.10", "192.0.2.100"], "not sorted by address")
        for m in machines:
            want = FARM_WANT.get(m["mac"])
            check(want is not None, f"unknown machine {m}")
            got = (m["ip"], m["model"], m["hostname"], m["corvd_status"], m["api_port"])
            check(got == want, f"{m['mac']}: got {got}, want {want}")
            check(isinstance(m["uptime_s"], int), f"uptime_s {m['uptime_s']!r}")
            check(m["channels"] == ["reply", "report", "beacon", "mdns"], f"channels {m['channels']}")
            check(m["first_seen"] <= m["last_seen"], "first_seen after last_seen")

        r = seg.run_find(["--timeout", "4"])
        check(r.returncode == 0, f"table: exit {r.returncode}")
        rows = r.stdout.decode().splitlines()
        check(rows[0].split()[:4] == ["IP", "MAC", "MODEL", "HOSTNAME"], f"header {rows[0]}")
        check([row.split()[0] for row in rows[1:]] == ["192.0.2.9", "192.0.2.10", "192.0.2.100"],
              "table:\n" + r.stdout.decode())
        check(b"\x1b" not in r.stdout, "colour codes without a terminal")

        r = seg.run_find(["--csv", "--timeout", "4"])
        lines = r.stdout.decode().split("\r\n")
        check(lines[0].startswith("ip,mac,model,hostname,") and lines[-1] == "" and len(lines) == 5,
              "csv:\n" + r.stdout.decode())


BURST_LISTENER = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(("0.0.0.0", 14237))
print("ready", flush=True)
last = {}
while True:
    data, peer = s.recvfrom(9000)
    now = time.monotonic()
    if now - last.get(peer[0], 0) > 2:
        print(f"{now:.3f} {peer[0]}", flush=True)
    last[peer[0]] = now
"""


def case_watch(ctx):
    """A farm at a short interval under --watch: periodic bursts print
    nothing; a button press is exactly one `off schedule` event; a board
    started later appears, a stopped one goes; SIGINT ends the watch with
    the table."""
    with Segment(ctx) as seg:
        # Bursts every ~5 s (4 s and the burst's own second).
        pressed = seg.board("192.0.2.21", "02:F1:00:00:00:21", "s19jpro", "pressed")
        pressed.write("gpio/gpio17/value", "1\n")
        pressed.start(["--interval-seconds", "4", "--button-gpio", "17"])
        others = [seg.board(f"192.0.2.{30 + i}", f"02:F1:00:00:00:{30 + i:02X}", "s19jpro", f"rig-{i}")
                  .start(["--interval-seconds", "4"]) for i in range(3)]
        for b in [pressed, *others]:
            b.wait_listening()
        bursts = seg.helper(BURST_LISTENER)
        check(bursts.stdout.readline().strip() == b"ready", "the burst listener did not start")
        starts = []
        threading.Thread(target=lambda: [starts.append(l.decode().split()) for l in bursts.stdout], daemon=True).start()

        watch = Watcher(seg, ["--json", "--interval", "2", "--gone-after", "15"])
        text = Watcher(seg, ["--interval", "2", "--gone-after", "15"])
        watch.wait_event("appeared", pressed.mac, 6)
        # Long enough for every board's cadence to be learnt (three bursts),
        # then periodic bursts that the finders read late: stopped for longer
        # than a period, they must judge each burst by when it arrived, not
        # by when they got round to reading it.
        wait_until(lambda: False, 18)
        for w in (watch, text):
            w.proc.send_signal(signal.SIGSTOP)
        wait_until(lambda: False, 6)
        for w in (watch, text):
            w.proc.send_signal(signal.SIGCONT)
        wait_until(lambda: False, 4)
        quiet = [e for e in watch.events() if e["event"] not in ("appeared",)]
        check(not quiet, "periodic bursts printed events:\n  " + "\n  ".join(map(json.dumps, quiet)))

        # The press, half a period after the pressed board's last burst.
        def mine():
            return [float(t) for t, ip in list(starts) if ip == pressed.address]
        seen = len(mine())
        check(wait_until(lambda: len(mine()) > seen, 15), "the pressed board's bursts stopped")
        wait_until(lambda: time.monotonic() >= mine()[-1] + 2.5, 10)
        pressed.write("gpio/gpio17/value", "0\n")
        announced = watch.wait_event("announced", pressed.mac, 10)
        wait_until(lambda: False, 6)  # the next periodic bursts, which must stay quiet
        announced = [e for e in watch.events() if e["event"] == "announced"]
        check(len(announced) == 1 and announced[0]["mac"] == pressed.mac,
              f"want one announced event for the press, got {announced}")
        check(announced[0]["cause"] == "off schedule" and announced[0]["cause_certain"] is True,
              f"cause: {announced[0]}")

        later = seg.board("192.0.2.22", "02:F1:00:00:00:22", "Antminer S9", "later")
        later.start(["--interval-seconds", "0"])
        appeared = watch.wait_event("appeared", later.mac, 10)[0]
        check(appeared["ip"] == "192.0.2.22", f"appeared {appeared}")
        # Both finders must know it before it stops: when its start-up burst
        # was not heard, each learns of it only from its own next query.
        check(wait_until(lambda: any("192.0.2.22" in l and "appeared" in l for l in text.snapshot()), 10),
              "the text watch never listed the later board:\n" + "\n".join(text.snapshot()))
        later.stop()
        gone = watch.wait_event("gone", later.mac, 30)[0]
        check(gone["ip"] == "192.0.2.22", f"gone {gone}")
        check(not [e for e in watch.events() if e["event"] == "gone" and e["mac"] != later.mac],
              "a board that answers every probe went")

        rc, err = watch.stop()
        check(rc == 0, f"--json watch exit {rc}: {err}")
        check(all(line.startswith("{") for line in watch.snapshot()), "the JSON watch printed a table")

        wait_until(lambda: any("announced itself" in l for l in text.snapshot()), 10)
        wait_until(lambda: any(" gone: " in l for l in text.snapshot()), 25)
        rc, err = text.stop()
        out = text.snapshot()
        check(rc == 0, f"text watch exit {rc}: {err}")
        line = [l for l in out if "announced itself" in l]
        check(len(line) == 1 and "192.0.2.21" in line[0] and "off schedule" in line[0] and "button" in line[0],
              "text:\n" + "\n".join(out))
        check(re.match(r"\d\d:\d\d:\d\d  ", line[0]), f"no time stamp: {line[0]}")
        check(any(re.search(r"192\.0\.2\.22 +02:F1:00:00:00:22  gone: not heard for \d+ s", l) for l in out),
              "no gone line:\n" + "\n".join(out))
        table = out[out.index("") + 1:] if "" in out else []
        check(table and table[0].startswith("IP ") and len(table) == 5, "no summary table at the end:\n" + "\n".join(out))


def case_query(ctx):
    """Boards whose last burst was long ago: one 3-second run fills every
    column of every board from the answers to its query alone."""
    with Segment(ctx) as seg:
        for address, mac, model, host, corvd, extra in FARM:
            seg.board(address, mac, model, host).start(["--interval-seconds", "3600", *extra], corvd=corvd)
        for b in seg.boards:
            b.wait_listening()
        time.sleep(2.5)  # their start-up bursts are over
        r = seg.run_find(["--json"])
        check(r.returncode == 0, f"exit {r.returncode}: {r.stderr.decode()}")
        machines = json_lines(r.stdout)
        check(len(machines) == 3, f"want 3 machines, got:\n{r.stdout.decode()}")
        for m in machines:
            want = FARM_WANT.get(m["mac"])
            got = (m["ip"], m["model"], m["hostname"], m["corvd_status"], m["api_port"])
            check(got == want, f"{m['mac']}: got {got}, want {want}")
            check(m["platform"] and isinstance(m["uptime_s"], int), f"{m}")
            check(m["channels"] == ["reply"], f"heard other than by the answers: {m['channels']}")


STOCK_SENDER = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
for i in range(int(sys.argv[2])):
    s.sendto(sys.argv[1].encode("latin-1"), ("255.255.255.255", int(sys.argv[3])))
    if i == 0:
        print("sending", flush=True)
    time.sleep(0.2)
"""


def case_stock(ctx):
    """Nothing on the segment: exit 1. A stock-firmware stand-in that only
    broadcasts "ip,mac" shows up with what it said."""
    with Segment(ctx) as seg:
        r = seg.run_find(["--json", "--timeout", "0.8"])
        check(r.returncode == 1 and r.stdout == b"", f"empty segment: exit {r.returncode}, {r.stdout!r}")
        check(b"no machine found" in r.stderr, f"stderr {r.stderr!r}")

        standin = seg.board("192.0.2.50", "02:11:22:33:44:55")
        standin.run(sys.executable, "-c", STOCK_SENDER, "192.0.2.50,02:11:22:33:44:55", "50", "14235")
        r = seg.run_find(["--json", "--no-probe", "--timeout", "2"])
        check(r.returncode == 0, f"exit {r.returncode}: {r.stderr.decode()}")
        machines = json_lines(r.stdout)
        check(len(machines) == 1, f"machines: {machines}")
        m = machines[0]
        check((m["ip"], m["mac"], m["model"], m["hostname"], m["channels"]) ==
              ("192.0.2.50", "02:11:22:33:44:55", None, None, ["report"]), f"{m}")


SHARED_LISTENER = r"""
import socket, struct, sys, select, time
socks = []
for port in (14235, 5353):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    if port == 5353:
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     struct.pack("4s4s", socket.inet_aton("224.0.0.251"), socket.inet_aton("192.0.2.1")))
    socks.append(s)
# A listener that does not share its port at all.
lone = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
lone.bind(("0.0.0.0", 14237))
print("ready", flush=True)
heard = set()
while len(heard) < 2:
    ready, _, _ = select.select(socks, [], [], 10)
    if not ready:
        break
    for s in ready:
        s.recv(9000)
        heard.add(s.getsockname()[1])
print(" ".join(str(p) for p in sorted(heard)), flush=True)
time.sleep(60)  # the ports stay taken until the segment goes
"""


def case_shared_ports(ctx):
    """Other listeners already on 14235 and 5353 (SO_REUSEADDR) do not stop
    the finder, and both hear the bursts; a port that is not shared at all
    is a warning, and the finder goes on without it."""
    with Segment(ctx) as seg:
        board = seg.board("192.0.2.30", "02:F1:00:00:00:30", "s19jpro", "shared")
        board.start(["--interval-seconds", "1"]).wait_listening()
        other = seg.helper(SHARED_LISTENER)
        check(other.stdout.readline().strip() == b"ready", "the other listener did not start")
        # The mDNS channel comes with a burst, every 2.2 s or so.
        r = seg.run_find(["--json", "--timeout", "5"])
        check(r.returncode == 0, f"exit {r.returncode}: {r.stderr.decode()}")
        err = r.stderr.decode()
        check("cannot listen on UDP port 14235" not in err and "cannot listen on UDP port 5353" not in err, err)
        check("cannot listen on UDP port 14237" in err, f"no warning for the port in use: {err!r}")
        machines = json_lines(r.stdout)
        check(len(machines) == 1 and machines[0]["channels"] == ["reply", "report", "mdns"], f"{machines}")
        heard = other.stdout.readline().strip()
        check(heard == b"5353 14235", f"the other listener heard {heard!r}")


HOSTILE_SENDER = r"""
import json, socket, time
beacon = json.dumps({"corvd_status": "alive", "firmware": "CORV_OS",
                     "hostname": "\x1b]0;pwned\x07\x1b[2Jrig", "ip": "192.0.2.66", "mac": "02:66:66:66:66:66",
                     "model": "=1+2\x9b31m", "platform": "am3-bb", "service": "corvos-discovery", "ts": 1,
                     "uptime_s": 5}, separators=(",", ":"), sort_keys=True)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
for i in range(600):
    s.sendto(beacon.encode(), ("255.255.255.255", 14237))
    if i == 0:
        print("sending", flush=True)
    time.sleep(0.1)
"""


def run_on_terminal(seg, args, env, columns=80, errors=None):
    """corvos-find with a terminal of `columns` columns as its output;
    its standard error goes to the file `errors` (else nowhere)."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    e = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm"}
    e.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    e.update(env)
    p = subprocess.Popen(seg.operator([seg.find, *args]), stdout=slave, stderr=errors or subprocess.DEVNULL, env=e)
    os.close(slave)
    out = b""
    while True:
        ready, _, _ = select.select([master], [], [], 10)
        if not ready:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:  # EIO: the terminal's last writer has gone
            break
        if not chunk:
            break
        out += chunk
    p.wait(timeout=5)
    os.close(master)
    return out.replace(b"\r\n", b"\n")


def case_hostile(ctx):
    """A beacon whose host name holds escape sequences is printed escaped in
    every output; colour only on a terminal, never with NO_COLOR."""
    with Segment(ctx) as seg:
        honest = seg.board("192.0.2.40", "02:F1:00:00:00:40", "s19jpro", "honest")
        honest.start(["--interval-seconds", "1"], corvd=True).wait_listening()
        sender = seg.board("192.0.2.66", "02:66:66:66:66:66")
        sender.run(sys.executable, "-c", HOSTILE_SENDER)

        for fmt in ([], ["--csv"], ["--json"]):
            r = seg.run_find(fmt + ["--timeout", "2"])
            check(r.returncode == 0, f"{fmt}: exit {r.returncode}: {r.stderr.decode()}")
            for bad in (b"\x1b", b"\x07", b"\xc2\x9b"):
                check(bad not in r.stdout, f"{fmt}: raw {bad!r} in\n{r.stdout!r}")
            want = (b'"\\u001b]0;pwned\\u0007\\u001b[2Jrig"' if fmt == ["--json"]
                    else b"\\e]0;pwned\\x07\\e[2Jrig")
            check(want in r.stdout, f"{fmt}: no {want!r} in\n{r.stdout.decode()}")
        r = seg.run_find(["--csv", "--timeout", "2"])
        check(b",'=1+2\\u{009B}31m," in r.stdout, f"model cell not neutralised:\n{r.stdout.decode()}")

        # corvd's state comes only with a burst of the honest board, every
        # 2.2 s or so.
        out = run_on_terminal(seg, ["--timeout", "5"], {}, columns=70)
        check(b"\x1b[32malive\x1b[0m" in out, f"no colour on a terminal:\n{out!r}")
        visible = re.sub(rb"\x1b\[[0-9;]*m", b"", out)
        check(b"\x1b" not in visible and b"\x07" not in visible, f"a raw escape reached the terminal:\n{out!r}")
        rows = [l for l in visible.decode().split("\n") if l]
        check(len(rows) == 3 and all(len(l) <= 70 for l in rows), "not cut to 70 columns:\n" + "\n".join(rows))
        out = run_on_terminal(seg, ["--timeout", "2"], {"NO_COLOR": "1"})
        check(b"\x1b" not in out and b"192.0.2.66" in out, f"NO_COLOR:\n{out!r}")


ZERO_BOARD = r"""
import json, select, socket, sys, time
# A board without an address of its own in its payloads, that also counts
# the queries it hears (one line each, with the time).
beacon = json.dumps({"corvd_status": "alive", "hostname": "zero", "ip": "0.0.0.0", "mac": "02:F1:00:00:00:50",
                     "model": "Antminer S9", "platform": "am2-s9", "service": "corvos-discovery",
                     "uptime_s": 100}).encode()
out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
out.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
queries = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
queries.bind(("0.0.0.0", 14235))
print("ready", flush=True)
next_beacon = 0
while True:
    now = time.monotonic()
    if now >= next_beacon:
        out.sendto(beacon, ("255.255.255.255", 14237))
        next_beacon = now + 0.2
    if select.select([queries], [], [], max(0, next_beacon - now))[0]:
        data, peer = queries.recvfrom(2048)
        if data == b"corvos-find":
            print(f"query {time.monotonic():.3f}", flush=True)
"""

FLOOD = r"""
import json, socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
print("sending", flush=True)
for i in range(4000):
    s.sendto(json.dumps({"service": "corvos-discovery", "ip": f"10.{i >> 8}.{i & 255}.1",
                         "mac": f"02:77:00:00:{i >> 8:02x}:{i & 255:02x}", "hostname": "x" * 200}).encode(),
             ("255.255.255.255", 14237))
    if i % 200 == 0:
        time.sleep(0.01)
time.sleep(60)
"""

UNICAST_5353 = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.bind(("0.0.0.0", 5353))
s.settimeout(10)
print("ready", flush=True)
n = 0
try:
    while n < 10:
        s.recvfrom(9000)
        n += 1
except OSError:
    pass
print(n, flush=True)
"""


def case_operator(ctx):
    """The operator's side of the review's faults: the datagram's source
    stands in for a payload's 0.0.0.0; a write error is an error; probes
    are scheduled from now, with no catch-up after a stop; SIGTERM ends a
    watch whose output nobody reads; unicast to 5353 stays with the other
    mDNS responder; an interface that comes later is probed."""
    with Segment(ctx) as seg:
        zero = seg.board("192.0.2.50", "02:F1:00:00:00:50")
        queries = zero.run(sys.executable, "-c", ZERO_BOARD)
        heard = []
        threading.Thread(target=lambda: [heard.append(float(l.split()[1])) for l in queries.stdout
                                         if l.startswith(b"query")], daemon=True).start()

        r = seg.run_find(["--json", "--verbose", "--timeout", "1.5"])
        machines = json_lines(r.stdout)
        check(len(machines) == 1 and machines[0]["ip"] == "192.0.2.50", f"{machines}")
        check(b"says address 0.0.0.0: listed at its source address" in r.stderr, r.stderr.decode())

        for redirect in (">/dev/full", ">&-"):
            r = subprocess.run(seg.operator(["sh", "-c", f"exec {seg.find} --json --timeout 1 {redirect}"]),
                               capture_output=True, timeout=30)
            check(r.returncode == 1 and b"cannot write to standard output" in r.stderr,
                  f"{redirect}: exit {r.returncode}, {r.stderr!r}")

        # Stopped for 6 s at --interval 1: one round when it wakes, not six.
        watch = Watcher(seg, ["--json", "--interval", "1"])
        check(wait_until(lambda: len(heard) >= 2, 10), "no queries heard")
        watch.proc.send_signal(signal.SIGSTOP)
        time.sleep(6)
        resumed = time.monotonic()
        watch.proc.send_signal(signal.SIGCONT)
        time.sleep(0.9)
        burst = [t for t in heard if t >= resumed - 0.05]
        check(len(burst) <= 3, f"{len(burst)} queries within 0.9 s of waking")
        watch.stop()

        # Unicast to 5353 reaches the responder that was there first.
        other = seg.helper(UNICAST_5353)
        check(other.stdout.readline().strip() == b"ready", "the other mDNS listener did not start")
        watch = Watcher(seg, ["--json"])
        watch.wait_event("appeared", "02:F1:00:00:00:50", 6)
        zero.run(sys.executable, "-c", "import socket,time\nprint('x',flush=True)\n"
                 "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                 "[s.sendto(b'unicast',('192.0.2.1',5353)) or time.sleep(0.05) for _ in range(10)]\ntime.sleep(30)")
        got = other.stdout.readline().strip()
        check(got == b"10", f"the other responder got {got!r} of 10 unicast datagrams")
        watch.stop()

        # Output nobody reads, then SIGTERM: it ends.
        p = subprocess.Popen(seg.operator([seg.find, "--watch", "--json"]), stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL)
        seg.helpers.append(p)
        zero.run(sys.executable, "-c", FLOOD)
        time.sleep(3)
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=8)
        except subprocess.TimeoutExpired:
            check(False, "SIGTERM did not end a watch whose output is stalled")

        # An interface added under --watch is probed from its next round.
        watch = Watcher(seg, ["--verbose", "--interval", "1"])
        time.sleep(1)
        netns_tool.run(call("netns_batch", seg.op, stdin=[
            "link add op9 type veth peer name op9p", "addr add 198.51.100.1/24 brd + dev op9",
            "link set op9p up", "link set op9 up"]))
        time.sleep(3)
        rc, err = watch.stop()
        check(re.search(r"probing .*via op9", err), f"op9 never probed:\n{err}")


def columns_on_screen(text):
    """How many columns a line takes on a terminal, counted apart from the
    finder's own code: wide and fullwidth characters 2, marks and format
    characters 0."""
    width = 0
    for ch in text:
        if unicodedata.category(ch) in ("Mn", "Me", "Cf") and ch != "\u00ad":
            continue
        width += 2 if unicodedata.east_asian_width(ch) in ("W", "F") else 1
    return width


NARROW_BOARDS = [
    # address, MAC, model, host name, corvd running
    ("192.0.2.11", "02:F1:00:00:00:11", "Antminer S19j Pro+ Hydro", "rig-0011-hall-b-row-07", True),
    ("192.0.2.12", "02:F1:00:00:00:12", "Antminer S21 XP Immersion", "rig-0012-hall-b-row-07", False),
    ("192.0.2.13", "02:F1:00:00:00:13", "Antminer L7 (9500Mh)", "rig-0013-hall-b-row-08", True),
]

FORGED_BEACONS = r"""
import json, socket, time
def beacon(ip, mac, hostname, model, corvd):
    return json.dumps({"corvd_status": corvd, "firmware": "CORV_OS", "hostname": hostname, "ip": ip, "mac": mac,
                       "model": model, "platform": "am3-bb", "service": "corvos-discovery", "ts": 1,
                       "uptime_s": 5}, separators=(",", ":"), sort_keys=True).encode()
forged = [beacon("192.0.2.66", "02:66:66:66:66:66", "rig-\U0001F680-66\u061c", "\u77ff\u673a Antminer\u202e", "alive"),
          beacon("192.0.2.67", "02:66:66:66:66:67", "rig-67", "Antminer S9", "alive" + "Z" * 85)]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
for i in range(600):
    for b in forged:
        s.sendto(b, ("255.255.255.255", 14237))
    if i == 0:
        print("sending", flush=True)
    time.sleep(0.1)
"""


def case_narrow(ctx):
    """On an 80-column terminal, every board's address, MAC, corvd state and
    a recognisable model and host name, in lines no wider than 80 as a
    terminal counts them; the columns left out are named on standard error;
    --wide and --columns show the rest."""
    with Segment(ctx) as seg:
        for address, mac, model, host, corvd in NARROW_BOARDS:
            seg.board(address, mac, None, host).start(["--interval-seconds", "1", "--model", model], corvd=corvd)
        for b in seg.boards:
            b.wait_listening()
        seg.board("192.0.2.66", "02:66:66:66:66:66").run(sys.executable, "-c", FORGED_BEACONS)

        # Host names and corvd states come with the bursts (every 2.2 s).
        seen = []

        def everything_known():
            r = seg.run_find(["--json", "--timeout", "3"])
            seen[:] = [r.stdout.decode("utf-8", "replace"), r.stderr.decode("utf-8", "replace")]
            known = {m["mac"]: m for m in json_lines(r.stdout)}
            return all(known.get(mac, {}).get("hostname") == host for _, mac, _, host, _ in NARROW_BOARDS)

        check(wait_until(everything_known, 30), "the boards' host names never arrived:\n" + "\n".join(seen))
        with tempfile.TemporaryFile() as errors:
            out = run_on_terminal(seg, ["--timeout", "4"], {}, columns=80, errors=errors)
            errors.seek(0)
            err = errors.read().decode("utf-8", "replace")
        screen = re.sub(rb"\x1b\[[0-9;]*m", b"", out).decode("utf-8")
        check("\x1b" not in screen and "\u061c" not in screen and "\u202e" not in screen,
              f"a raw control reached the terminal:\n{screen!r}")
        rows = [line for line in screen.split("\n") if line]
        for line in rows:
            check(columns_on_screen(line) <= 80, f"{columns_on_screen(line)} columns:\n{line}\nin\n{screen}")
        header = rows[0].split()
        check(header[:4] == ["IP", "MAC", "MODEL", "HOSTNAME"] and "CORVD" in header, f"header {rows[0]}")
        for address, mac, model, host, corvd in NARROW_BOARDS:
            row = [line for line in rows if line.startswith(address + " ")]
            check(len(row) == 1, f"no row for {address}:\n{screen}")
            state = "alive" if corvd else "dead"
            for want in (mac, model[:12], host[:12], f" {state}"):
                check(want in row[0], f"{want!r} not in the row of {address}: {row[0]!r}")
        check("left out HEARD, PLATFORM, API, UPTIME to fit 80 columns" in err, f"standard error: {err!r}")

        wide = run_on_terminal(seg, ["--timeout", "3", "--wide"], {"NO_COLOR": "1"}).decode("utf-8")
        check(wide.split("\n")[0].split()[-1] == "HEARD", f"--wide:\n{wide}")
        check(all(model in wide for _, _, model, _, _ in NARROW_BOARDS), f"--wide cut a model:\n{wide}")
        chosen = run_on_terminal(seg, ["--timeout", "3", "-o", "ip,uptime,api,heard"], {"NO_COLOR": "1"})
        check(chosen.decode().split("\n")[0].split() == ["IP", "UPTIME", "API", "HEARD"], f"-o:\n{chosen.decode()}")

        r = seg.run_find(["--csv", "--timeout", "2", "-o", "mac,corvd_status"])
        lines = r.stdout.decode().split("\r\n")
        check(lines[0] == "mac,corvd_status" and "02:F1:00:00:00:12,dead" in lines, f"csv -o:\n{r.stdout.decode()}")
        r = seg.run_find(["-o", "ip,serial"])
        check(r.returncode == 2 and b"no column named 'serial'; the columns are ip, mac," in r.stderr,
              f"exit {r.returncode}: {r.stderr!r}")


CASES = {
    "farm": case_farm,
    "watch": case_watch,
    "query": case_query,
    "operator": case_operator,
    "stock": case_stock,
    "shared_ports": case_shared_ports,
    "hostile": case_hostile,
    "narrow": case_narrow,
}


def main(description=__doc__, cases=CASES, who="the finder tests", prefix=PREFIX, screenshot=False,
         missing=None):
    """The command line of these cases, and of others run the same way
    (serve_test.py): `missing(case)` names the tools a case lacks, and with
    `screenshot` the cases take a --screenshot path."""
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--find", help="the corvos-find executable")
    parser.add_argument("--daemon", help="the corvos-discovery executable")
    parser.add_argument("--sandbox", default=os.path.join(HERE, "board_sandbox.sh"))
    if screenshot:
        parser.add_argument("--screenshot", help="where the page case saves its screenshot (PNG)")
    parser.add_argument("cases", nargs="*")
    ctx = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    unknown = [c for c in ctx.cases if c not in cases]
    if unknown or not ctx.cases or not ctx.daemon or not ctx.find:
        parser.error(f"give --find, --daemon and cases from: {' '.join(cases)}")
    status = cannot_run(who)
    if status is not None:
        return status
    lacking = {tool for case in ctx.cases for tool in missing(case)} if missing else set()
    if lacking:
        # scripts/test.sh installs them (scripts/packages.sh); a machine
        # without them and without root to install them cannot run these.
        print(f"SKIPPED: not installed: {' '.join(sorted(lacking))} (scripts/packages.sh TEST_PACKAGES)")
        return SKIP
    subprocess.run([ctx.sandbox, "gc"], check=False)
    # Segments of runs that died before cleaning up.
    netns_tool.run(call("netns_sweep_stale", prefix), check=False)
    return run_cases(cases, ctx.cases, ctx)


if __name__ == "__main__":
    sys.exit(main())
