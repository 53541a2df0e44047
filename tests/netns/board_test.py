#!/usr/bin/python3
"""End-to-end tests of the corvos-discovery executable on a board in namespaces.

Each case builds a fresh board with board_sandbox.sh (a "board" and a "lan"
network namespace joined by a veth pair), starts the real daemon inside the
board and watches it from the lan side: every frame on the lan end of the
veth is captured with a packet socket, requests are sent from UDP sockets in
the lan namespace, and the daemon's log lines are read from its standard
output.

    board_test.py --daemon PATH [--sandbox PATH] CASE [CASE...]
    board_test.py --list

Exit status 0 when every case passes, 1 when one fails, 77 when the cases
cannot run here (not root).
"""

import argparse
import ctypes
import datetime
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
import threading
import time

from cases import Failure, cannot_run, check, run_cases, wait_until

BOARD_IP = "192.0.2.10"
LAN_IP = "192.0.2.1"
OFFLINK_IP = "198.51.100.7"
BOARD_BROADCAST = "192.0.2.255"
BOARD_MAC = "02:AB:CD:EF:00:01"
IP_REPORTER_PORT = 14235
BEACON_PORT = 14237
MDNS_GROUP = "224.0.0.251"
MDNS_PORT = 5353
BURST_TARGETS = [
    ("bitmain", "255.255.255.255", IP_REPORTER_PORT),
    ("corv", "255.255.255.255", BEACON_PORT),
    ("mdns", MDNS_GROUP, MDNS_PORT),
]

HERE = os.path.dirname(os.path.abspath(__file__))
CLONE_NEWNET = 0x40000000
SO_TIMESTAMPNS = 35
PACKET_OUTGOING = 4

LOG_LINE = re.compile(
    r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6})Z (TRACE|DEBUG| INFO| WARN|ERROR) corvos_discovery: (.*)$"
)


DEBUG_LOG = {"CORVOS_DISCOVERY_LOG": "debug"}

SANITIZER_REPORT = re.compile(r"runtime error:|Sanitizer")


def hexdump(data):
    return " ".join(f"{b:02x}" for b in data)


def first_difference(a, b):
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i
    return min(len(a), len(b))


def check_bytes(got, want, what):
    if got != want:
        raise Failure(
            f"{what}: bytes differ at offset {first_difference(got, want)}\n"
            f"  got  ({len(got)}): {hexdump(got)}\n  want ({len(want)}): {hexdump(want)}"
        )


# ---------------------------------------------------------------------------
# Namespaces


_libc = ctypes.CDLL("libc.so.6", use_errno=True)


def setns(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


class Sandbox:
    """One board and its lan, torn down on every way out."""

    _count = 0

    def __init__(self, sandbox_script, no_route=False):
        Sandbox._count += 1
        self.script = sandbox_script
        # CORVOS_SANDBOX_PREFIX keeps the namespaces of concurrent runs apart.
        prefix = os.environ.get("CORVOS_SANDBOX_PREFIX", "cdn")
        self.name = f"{prefix}{os.getpid()}x{Sandbox._count}"
        self.board = f"{self.name}-board"
        self.lan = f"{self.name}-lan"
        self.no_route = no_route
        self.dir = None
        self.host_ns = None
        self.children = []

    def __enter__(self):
        args = [self.script, "up", self.name] + (["--no-route"] if self.no_route else [])
        env = dict(os.environ, SANDBOX_OWNER=str(os.getpid()))
        try:
            subprocess.run(args, check=True, env=env)
            self.dir = subprocess.run(
                [self.script, "dir", self.name], check=True, capture_output=True, text=True
            ).stdout.strip()
            # The test's own sockets live in the lan namespace.
            self.host_ns = os.open("/proc/self/ns/net", os.O_RDONLY)
            lan_ns = os.open(f"/run/netns/{self.lan}", os.O_RDONLY)
            try:
                setns(lan_ns)
            finally:
                os.close(lan_ns)
        except BaseException:
            self.__exit__(None, None, None)  # tear down what was built
            raise
        return self

    def __exit__(self, exc_type, *exc):
        reports = []
        for child in self.children:
            child.stop()
            if SANITIZER_REPORT.search(child.final_stderr):
                reports.append(child.final_stderr)
        if self.host_ns is not None:
            setns(self.host_ns)
            os.close(self.host_ns)
            self.host_ns = None
        subprocess.run([self.script, "down", self.name], check=False)
        if reports and exc_type is None:
            raise Failure("sanitizer report from the daemon:\n" + "\n".join(reports))
        return False

    def write(self, relative, content):
        """Writes a file of the board's /etc overlay (etc/...) or of its gpio
        directory (gpio/...)."""
        if relative.startswith("etc/"):
            path = os.path.join(self.dir, "etc/upper", relative[4:])
        else:
            path = os.path.join(self.dir, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        data = content.encode() if isinstance(content, str) else content
        tmp = path + ".new"
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)

    def board_cmd(self, *args):
        return ["ip", "netns", "exec", self.board, *args]

    def board_udp_counters(self):
        text = subprocess.run(
            self.board_cmd("cat", "/proc/net/snmp"), check=True, capture_output=True, text=True
        ).stdout
        rows = [line.split() for line in text.splitlines() if line.startswith("Udp:")]
        return dict(zip(rows[0][1:], map(int, rows[1][1:])))

    def board_pids(self):
        out = subprocess.run(
            ["ip", "netns", "pids", self.board], capture_output=True, text=True
        ).stdout
        return [int(p) for p in out.split()]

    def start(self, daemon_path, args, corvd=False, env_extra=None):
        daemon = Daemon(self, daemon_path, args, corvd, env_extra)
        self.children.append(daemon)
        return daemon

    def lan_address(self, address):
        """Adds `address` to the lan end, so a socket can send from it."""
        subprocess.run(["ip", "-n", self.lan, "addr", "add", f"{address}/24", "dev", "lan0"], check=True)
        return address

    def lan_clients(self, count, first=120):
        """`count` lan sockets, each on an address of its own: senders with a
        budget each."""
        return [self.lan_socket(self.lan_address(f"192.0.2.{first + i}")) for i in range(count)]

    def lan_socket(self, bind_ip=LAN_IP, broadcast=False, device=None, port=0):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if broadcast:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        if device:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, device.encode())
        s.bind((bind_ip, port))
        return s


class Daemon:
    """The real daemon inside the board: its log lines as they come."""

    def __init__(self, sandbox, daemon_path, args, corvd, env_extra):
        self.sandbox = sandbox
        self.path = os.path.realpath(daemon_path)
        env = {
            "PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
            "NO_COLOR": "1",
        }
        # Sanitizer settings of a sanitizer build go through.
        env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        env.update(env_extra or {})
        cmd = [sandbox.script, "exec", sandbox.name] + (["--corvd"] if corvd else [])
        cmd += ["--", self.path, *args]
        self.stderr_file = tempfile.TemporaryFile()
        self.started = time.time()
        self.proc = subprocess.Popen(
            cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.stderr_file, env=env
        )
        self.lines = []  # (wall time when read, text)
        self.lock = threading.Lock()
        self.stop_pipe = os.pipe()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        fd = self.proc.stdout.fileno()
        pending = b""
        while True:
            ready, _, _ = select.select([fd, self.stop_pipe[0]], [], [])
            if self.stop_pipe[0] in ready:
                return
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            pending += chunk
            *complete, pending = pending.split(b"\n")
            now = time.time()
            with self.lock:
                self.lines.extend((now, raw.decode("utf-8", "replace")) for raw in complete)

    def _stop_reader(self):
        if self.reader.is_alive():
            os.write(self.stop_pipe[1], b"x")
            self.reader.join(timeout=2)

    def close_stdout(self):
        """Closes the reading end of the daemon's standard output: the pipe
        has no reader left."""
        self._stop_reader()
        self.proc.stdout.close()

    def stderr_text(self):
        self.stderr_file.seek(0)
        return self.stderr_file.read().decode("utf-8", "replace")

    def events(self, message_prefix=None):
        """Parsed log lines: (log time as epoch seconds, level, text after the
        target)."""
        with self.lock:
            lines = list(self.lines)
        out = []
        for _, line in lines:
            m = LOG_LINE.match(line)
            if not m:
                continue
            stamp = (
                datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S.%f")
                .replace(tzinfo=datetime.timezone.utc)
                .timestamp()
            )
            if message_prefix is None or m.group(3).startswith(message_prefix):
                out.append((stamp, m.group(2).strip(), m.group(3)))
        return out

    def raw_lines(self):
        with self.lock:
            return [line for _, line in self.lines]

    def wait_event(self, message_prefix, count=1, timeout=5.0):
        found = wait_until(lambda: len(self.events(message_prefix)) >= count, timeout)
        check(
            found,
            f"no {count} x '{message_prefix}' in {timeout}s; log so far:\n  "
            + "\n  ".join(self.raw_lines())
            + f"\nstderr:\n{self.stderr_text()}",
        )
        return self.events(message_prefix)

    def wait_exit(self, timeout):
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"the daemon did not exit in {timeout}s; log:\n  " + "\n  ".join(self.raw_lines()))

    def host_pid(self):
        """The daemon's pid as the host sees it."""
        for pid in self.sandbox.board_pids():
            try:
                if os.readlink(f"/proc/{pid}/exe") == self.path:
                    return pid
            except OSError:
                continue
        raise Failure("the daemon is not running")

    def alive(self):
        return self.proc.poll() is None

    def stop(self):
        if self.stderr_file.closed:
            return
        if self.proc.poll() is None:
            self.proc.kill()  # unshare --kill-child takes the whole board down
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        self._stop_reader()
        self.final_stderr = self.stderr_text()
        if not self.proc.stdout.closed:
            self.proc.stdout.close()
        self.stderr_file.close()
        for fd in self.stop_pipe:
            os.close(fd)


class Datagram:
    def __init__(self, when, eth_dst, src, dst, sport, dport, ttl, payload):
        self.when = when
        self.eth_dst = eth_dst
        self.src = src
        self.dst = dst
        self.sport = sport
        self.dport = dport
        self.ttl = ttl
        self.payload = payload

    def __repr__(self):
        return f"<{self.src}:{self.sport} -> {self.dst}:{self.dport} ttl {self.ttl} {len(self.payload)} bytes>"


class Capture:
    """Every IPv4 UDP frame that reaches the lan end of the veth, in wire
    order, with the kernel's receive time."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
        self.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
        self.sock.bind(("lan0", 0x0800))
        self.frames = []
        self.lock = threading.Lock()
        self.stop_pipe = os.pipe()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            ready, _, _ = select.select([self.sock, self.stop_pipe[0]], [], [])
            if self.stop_pipe[0] in ready:
                return
            data, anc, _, addr = self.sock.recvmsg(65536, 1024)
            if addr[2] == PACKET_OUTGOING:
                continue
            when = time.time()
            for level, kind, value in anc:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                    sec, nsec = struct.unpack("qq", value[:16])
                    when = sec + nsec / 1e9
            d = self._parse(when, data)
            if d:
                with self.lock:
                    self.frames.append(d)

    @staticmethod
    def _parse(when, frame):
        if len(frame) < 14 + 20:
            return None
        eth_dst = ":".join(f"{b:02x}" for b in frame[0:6])
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        total = struct.unpack("!H", ip[2:4])[0]
        if ip[9] != 17:
            return None
        ttl = ip[8]
        src = socket.inet_ntoa(ip[12:16])
        dst = socket.inet_ntoa(ip[16:20])
        sport, dport, ulen = struct.unpack("!HHH", ip[ihl : ihl + 6])
        if total > len(ip):
            return None  # truncated
        payload = bytes(ip[ihl + 8 : ihl + ulen])
        return Datagram(when, eth_dst, src, dst, sport, dport, ttl, payload)

    def datagrams(self, src=None):
        with self.lock:
            return [d for d in self.frames if src is None or d.src == src]

    def burst_datagrams(self):
        targets = {(dst, port) for _, dst, port in BURST_TARGETS}
        return [d for d in self.datagrams(BOARD_IP) if (d.dst, d.dport) in targets]

    def wait_burst_datagrams(self, count, timeout):
        wait_until(lambda: len(self.burst_datagrams()) >= count, timeout)
        got = self.burst_datagrams()
        check(len(got) >= count, f"{len(got)} burst datagrams on the wire, wanted {count}: {got}")
        return got

    def close(self):
        os.write(self.stop_pipe[1], b"x")
        self.thread.join(timeout=2)
        self.sock.close()
        os.close(self.stop_pipe[0])
        os.close(self.stop_pipe[1])


# ---------------------------------------------------------------------------
# What the board should say, written out independently


def reporter_line(model, ip=BOARD_IP, mac=BOARD_MAC):
    return f"{model},{ip},{mac}".encode()


def ipmac_line(ip=BOARD_IP, mac=BOARD_MAC):
    return f"ipmac:{ip},{mac}".encode()


def dns_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        check(re.fullmatch(r"[A-Za-z0-9_][A-Za-z0-9_-]{0,62}", label) and not label.endswith("-"),
              f"test names must be plain labels: {label!r}")
        out += bytes([len(label)]) + label.encode()
    return out + b"\0"


def dns_record(name, rtype, rdata, rclass=0x8001):
    return dns_name(name) + struct.pack("!HHIH", rtype, rclass, 120, len(rdata)) + rdata


def mdns_announcement(hostname, model, platform, ip, mac, corvd, api_port):
    instance = f"{hostname}._corvos._udp.local"
    host = f"{hostname}.local"
    txt = b""
    for s in (f"model={model}", f"platform={platform}", f"ip={ip}", f"mac={mac}",
              f"api_port={api_port}", f"corvd={corvd}"):
        b = s.encode()[:255]
        txt += bytes([len(b)]) + b
    records = [
        dns_record("_corvos._udp.local", 12, dns_name(instance), rclass=0x0001),
        dns_record(instance, 33, struct.pack("!HHH", 0, 0, api_port) + dns_name(host)),
        dns_record(instance, 16, txt),
    ]
    if ip != "0.0.0.0":
        records.append(dns_record(host, 1, socket.inet_aton(ip)))
    return struct.pack("!HHHHHH", 0, 0x8400, 0, len(records), 0, 0) + b"".join(records)


def check_mdns_with_dnspython(payload, hostname, txt_strings, ip, api_port):
    """An independent reader of the announcement, when python3-dnspython is
    installed."""
    try:
        import dns.message
        import dns.name
        import dns.rdatatype
    except ImportError:
        print("  (python3-dnspython not installed: announcement checked byte by byte only)")
        return
    msg = dns.message.from_wire(payload)
    check(msg.flags & 0x8400 == 0x8400 and not msg.question, "dnspython: not an authoritative response")
    seen = {}
    for rrset in msg.answer:
        check(rrset.ttl == 120, f"dnspython: ttl {rrset.ttl}")
        seen[dns.rdatatype.to_text(rrset.rdtype)] = rrset
    check(set(seen) == ({"PTR", "SRV", "TXT", "A"} if ip != "0.0.0.0" else {"PTR", "SRV", "TXT"}),
          f"dnspython: record types {sorted(seen)}")
    check(seen["PTR"].name.to_text() == "_corvos._udp.local.", f"dnspython: PTR name {seen['PTR'].name}")
    check(seen["PTR"][0].target.to_text() == f"{hostname}._corvos._udp.local.", "dnspython: PTR target")
    check(seen["SRV"].name.to_text() == f"{hostname}._corvos._udp.local.", "dnspython: SRV name")
    # The cache-flush bit makes the class unknown to dnspython: read the data.
    srv = seen["SRV"][0].to_wire() if hasattr(seen["SRV"][0], "port") else seen["SRV"][0].data
    check(struct.unpack("!HHH", srv[:6]) == (0, 0, api_port), "dnspython: SRV port")
    target = dns.name.from_wire(srv, 6)[0].to_text()
    check(target == f"{hostname}.local.", f"dnspython: SRV target {target}")
    txt = seen["TXT"][0]
    strings = list(txt.strings) if hasattr(txt, "strings") else []
    if not strings:
        data, strings = txt.data, []
        while data:
            strings.append(data[1 : 1 + data[0]])
            data = data[1 + data[0] :]
    check([s.decode() for s in strings] == txt_strings, f"dnspython: TXT {strings}")
    if ip != "0.0.0.0":
        a = seen["A"][0]
        address = a.address if hasattr(a, "address") else socket.inet_ntoa(a.data)
        check(address == ip, f"dnspython: A {address}")


def check_burst(burst, expect_payloads):
    """One burst's 15 datagrams: order, destinations, one source port, the
    pauses, multicast TTL 1 and the bytes per target."""
    check(len(burst) == 15, f"a burst of {len(burst)} datagrams")
    for i, d in enumerate(burst):
        label, dst, port = BURST_TARGETS[i % 3]
        check((d.dst, d.dport) == (dst, port), f"datagram {i} went to {d.dst}:{d.dport}, wanted {label} {dst}:{port}")
        check(d.src == BOARD_IP, f"datagram {i} from {d.src}")
        want_eth = "ff:ff:ff:ff:ff:ff" if label != "mdns" else "01:00:5e:00:00:fb"
        check(d.eth_dst == want_eth, f"datagram {i} to Ethernet {d.eth_dst}")
    sports = {d.sport for d in burst}
    check(len(sports) == 1, f"burst source ports {sports}")
    sport = sports.pop()
    check(sport not in (IP_REPORTER_PORT, BEACON_PORT, MDNS_PORT) and sport >= 1024, f"source port {sport}")
    for d in burst[2::3]:
        check(d.ttl == 1, f"multicast TTL {d.ttl}")
    for k, (label, _, _) in enumerate(BURST_TARGETS):
        payloads = {d.payload for d in burst[k::3]}
        check(len(payloads) == 1, f"{label}: {len(payloads)} different payloads in one burst")
        if label in expect_payloads:
            check_bytes(burst[k].payload, expect_payloads[label], label)
    gaps = []
    for c in range(5):
        cycle = burst[3 * c : 3 * c + 3]
        check(cycle[2].when - cycle[0].when < 0.05, f"cycle {c} spread over {cycle[2].when - cycle[0].when:.3f}s")
        if c:
            gaps.append(cycle[0].when - burst[3 * c - 1].when)
    check(all(0.19 <= g <= 0.40 for g in gaps), f"gaps between send cycles {['%.3f' % g for g in gaps]}")
    return sport, gaps


def beacon_of(payload, expected):
    """Checks the beacon's bytes against the expected members; ts and
    uptime_s are read from it and judged against the clocks."""
    doc = json.loads(payload)
    check(list(doc) == sorted(doc), f"beacon keys out of order: {list(doc)}")
    now = time.time()
    check(isinstance(doc.get("ts"), int) and abs(doc["ts"] - now) < 30, f"beacon ts {doc.get('ts')}")
    with open("/proc/uptime") as f:
        uptime = float(f.read().split()[0])
    check(isinstance(doc.get("uptime_s"), int) and abs(doc["uptime_s"] - uptime) < 30, f"beacon uptime_s {doc.get('uptime_s')}")
    want = dict(expected, firmware="CORV_OS", service="corvos-discovery", ts=doc["ts"], uptime_s=doc["uptime_s"])
    text = json.dumps(want, sort_keys=True, separators=(",", ":"), ensure_ascii=False).encode()
    check_bytes(payload, text, "beacon")
    return doc


def recv_replies(sock, count, timeout):
    """Datagrams arriving on a lan socket: (arrival time, payload, source)."""
    out = []
    deadline = time.monotonic() + timeout
    while len(out) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            break
        ready, _, _ = select.select([sock], [], [], left)
        if ready:
            data, src = sock.recvfrom(4096)
            out.append((time.monotonic(), data, src))
    return out


def request(sock, payload=b"", dst=BOARD_IP):
    sock.sendto(payload, (dst, IP_REPORTER_PORT))


def check_answered(sock, model, timeout=2.0, ip=BOARD_IP):
    replies = recv_replies(sock, 2, timeout)
    check(len(replies) == 2, f"{len(replies)} replies, wanted 2: {replies}")
    for (_, _, src) in replies:
        check(src == (ip, IP_REPORTER_PORT), f"reply from {src}")
    check_bytes(replies[0][1], ipmac_line(ip), "first reply")
    check_bytes(replies[1][1], reporter_line(model, ip), "second reply")


def answered_line(peer, request_len, ip=BOARD_IP, mac=BOARD_MAC):
    return f"answered IP Reporter discovery request peer={peer} request_len={request_len} ip={ip} mac={mac}"


def groups(times, gap):
    """Splits sorted times into runs separated by more than `gap` seconds."""
    out = []
    for t in times:
        if out and t - out[-1][-1] <= gap:
            out[-1].append(t)
        else:
            out.append([t])
    return out


def pause_daemon(daemon):
    pid = daemon.host_pid()
    os.kill(pid, signal.SIGSTOP)
    # Stopped once its state says so.
    wait_until(lambda: open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] == "T", 2)
    return pid


# ---------------------------------------------------------------------------
# The cases


def identity_files(sb, corvd_toml=False):
    """Two kinds of board: the corvos files, or only the miner's config."""
    if corvd_toml:
        sb.write("etc/corvd.toml", '[miner]\ntarget = "am3-aml-s21"\nmodel = "S21"\n')
        sb.write("etc/hostname", "edge-21\n")
        return {"model": "Antminer S21", "platform": "am3-aml-s21", "hostname": "edge-21"}
    sb.write("etc/corvos/platform", " am3-bb\n")
    sb.write("etc/corvos/model", "S19JPro\n")
    sb.write("etc/hostname", "rig-07\n")
    return {"model": "Antminer S19j Pro", "platform": "am3-bb", "hostname": "rig-07"}


def case_burst(ctx):
    """Start-up burst, its bytes and timing, and the next periodic burst one
    interval after the first one ended."""
    with Sandbox(ctx.sandbox) as sb:
        ident = identity_files(sb)
        cap = Capture()
        try:
            d = sb.start(ctx.daemon, ["--interval-seconds", "1", "--api-port", "4028"], corvd=True,
                         env_extra=DEBUG_LOG)
            listening = d.wait_event("listening for Bitmain IP Reporter discovery requests", timeout=5)
            check(listening[0][2] == "listening for Bitmain IP Reporter discovery requests port=14235",
                  f"listening line: {listening[0][2]}")
            dgrams = cap.wait_burst_datagrams(30, timeout=6)
            sent = d.wait_event("discovery burst sent", count=2, timeout=2)
        finally:
            cap.close()
        first, second = dgrams[:15], dgrams[15:30]
        expect = {
            "bitmain": reporter_line(ident["model"]),
            "mdns": mdns_announcement(ident["hostname"], ident["model"], ident["platform"], BOARD_IP,
                                      BOARD_MAC, "alive", 4028),
        }
        sport, gaps = check_burst(first, expect)
        sport2, _ = check_burst(second, expect)
        beacon_of(first[1].payload, {
            "corvd_status": "alive", "hostname": ident["hostname"], "ip": BOARD_IP, "mac": BOARD_MAC,
            "model": ident["model"], "platform": ident["platform"]})
        check_mdns_with_dnspython(
            first[2].payload, ident["hostname"],
            [f"model={ident['model']}", f"platform={ident['platform']}", f"ip={BOARD_IP}",
             f"mac={BOARD_MAC}", "api_port=4028", "corvd=alive"], BOARD_IP, 4028)
        want_sent = f"discovery burst sent model={ident['model']} ip={BOARD_IP} mac={BOARD_MAC}"
        check(all(e[2] == want_sent for e in sent), f"burst lines: {[e[2] for e in sent]}")
        check(first[0].when - listening[0][0] < 0.5, "the first burst did not follow the listening line at once")
        end1 = sent[0][0]
        check(0.95 <= end1 - first[0].when <= 1.4,
              f"'discovery burst sent' {end1 - first[0].when:.3f}s after the first datagram")
        next_start = second[0].when - end1
        check(0.95 <= next_start <= 1.6, f"second burst began {next_start:.3f}s after the first ended")
        check(sport2 != 0, "second burst source port")
        # The board hears its own report lines on 14235 and answers none of
        # them: each one is ignored (a DEBUG event), the burst's five at least.
        own = f"ignored IP Reporter datagram that is not a request peer={BOARD_IP}:{sport} reason=report line"
        check(len(d.events(own)) >= 5, f"the board's own broadcasts were not ignored ({own}):\n  "
              + "\n  ".join(d.raw_lines()))
        check(not d.events("answered IP Reporter discovery request"),
              f"the board answered: {d.events('answered IP Reporter discovery request')}")
        print(f"  gaps between cycles: {' '.join('%.1fms' % (g * 1000) for g in gaps)}; "
              f"second burst {next_start:.3f}s after the first ended")


def case_once(ctx):
    """--once: one burst from the miner's config alone, corvd dead, nothing
    listening, exit 0."""
    with Sandbox(ctx.sandbox) as sb:
        ident = identity_files(sb, corvd_toml=True)
        cap = Capture()
        try:
            d = sb.start(ctx.daemon, ["--once"])
            time.sleep(0.5)
            listeners = subprocess.run(sb.board_cmd("cat", "/proc/net/udp"), capture_output=True, text=True).stdout
            rc = d.wait_exit(5)
            dgrams = cap.wait_burst_datagrams(15, timeout=1)
        finally:
            cap.close()
        check(rc == 0, f"exit status {rc}; stderr: {d.stderr_text()}")
        check(f":{IP_REPORTER_PORT:04X} 00000000:0000 07" not in listeners, "something listened on 14235 under --once")
        check_burst(dgrams[:15], {
            "bitmain": reporter_line(ident["model"]),
            "mdns": mdns_announcement(ident["hostname"], ident["model"], ident["platform"], BOARD_IP,
                                      BOARD_MAC, "dead", 8080)})
        check(len(dgrams) == 15, f"{len(dgrams)} datagrams for one burst")
        beacon_of(dgrams[1].payload, {
            "corvd_status": "dead", "hostname": ident["hostname"], "ip": BOARD_IP, "mac": BOARD_MAC,
            "model": ident["model"], "platform": ident["platform"]})
        lines = [e[2] for e in d.events()]
        check(lines == [f"discovery burst sent model={ident['model']} ip={BOARD_IP} mac={BOARD_MAC}"],
              f"log of --once: {lines}")


def case_no_route(ctx):
    """No address and no route: every send fails, the burst still ends and
    --once exits 0."""
    with Sandbox(ctx.sandbox, no_route=True) as sb:
        ident = identity_files(sb)
        cap = Capture()
        try:
            d = sb.start(ctx.daemon, ["--once"])
            started = time.monotonic()
            rc = d.wait_exit(5)
            took = time.monotonic() - started
            time.sleep(0.1)
            on_wire = cap.datagrams()
        finally:
            cap.close()
        check(rc == 0, f"exit status {rc}")
        events = d.events()
        failed = [e for e in events if e[2].startswith("discovery packet send failed")]
        check(len(failed) == 15, f"{len(failed)} failed sends: {[e[2] for e in events]}")
        for i, (_, level, text) in enumerate(failed):
            label = BURST_TARGETS[i % 3][0]
            check(level == "WARN" and re.fullmatch(
                rf'discovery packet send failed target="{label}" error=.+ \(os error \d+\)', text),
                f"failed send {i}: {level} {text}")
        check(events[-1][2] == f"discovery burst sent model={ident['model']} ip=0.0.0.0 mac={BOARD_MAC}",
              f"last line: {events[-1][2]}")
        check(len(events) == 16, f"{len(events)} log lines")
        check(took >= 1.0, f"the burst took only {took:.3f}s")
        check(not on_wire, f"datagrams on the wire: {on_wire}")


def case_port_taken(ctx):
    """Port 14235 already bound in the board: exit 1, the fatal warning, no
    burst."""
    with Sandbox(ctx.sandbox) as sb:
        identity_files(sb)
        holder = subprocess.Popen(
            sb.board_cmd(sys.executable, "-c",
                         "import socket,sys,time\n"
                         "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                         f"s.bind(('0.0.0.0',{IP_REPORTER_PORT}))\n"
                         "print('bound',flush=True)\n"
                         "time.sleep(60)\n"),
            stdout=subprocess.PIPE, text=True)
        try:
            check(holder.stdout.readline().strip() == "bound", "the port holder did not bind")
            cap = Capture()
            try:
                d = sb.start(ctx.daemon, [])
                rc = d.wait_exit(5)
                time.sleep(0.3)
                on_wire = cap.burst_datagrams()
            finally:
                cap.close()
        finally:
            holder.kill()
            holder.wait()
            holder.stdout.close()
        check(rc == 1, f"exit status {rc}")
        events = d.events()
        check([(e[1], e[2]) for e in events] ==
              [("WARN", "discovery service exited with error error=Address already in use (os error 98)")],
              f"log: {d.raw_lines()}")
        check(not on_wire, f"burst datagrams on the wire: {on_wire}")


def case_requests(ctx):
    """IP Reporter requests from the lan: both replies, request_len 0 and
    512, and 20 queued requests answered as 16 and then 4."""
    with Sandbox(ctx.sandbox) as sb:
        ident = identity_files(sb, corvd_toml=True)
        cap = Capture()
        try:
            d = sb.start(ctx.daemon, ["--interval-seconds", "0"])
            d.wait_event("listening for Bitmain IP Reporter discovery requests")
            s = sb.lan_socket()
            port = s.getsockname()[1]
            for payload, length in ((b"", 0), (bytes(range(256)) + bytes(344), 512)):
                request(s, payload)
                check_answered(s, ident["model"])
                line = answered_line(f"{LAN_IP}:{port}", length)
                d.wait_event(line, timeout=2)
            # Twenty requests queue while the daemon is stopped, from four
            # senders (each one's budget holds 8).
            clients = sb.lan_clients(4)
            pid = pause_daemon(d)
            for i in range(20):
                request(clients[i % 4], b"req%02d" % i)
            os.kill(pid, signal.SIGCONT)
            for c in clients:
                got = recv_replies(c, 10, 3)
                check(len(got) == 10, f"{len(got)} replies to 5 requests from {c.getsockname()}")
                for i in range(5):
                    check_bytes(got[2 * i][1], ipmac_line(), f"request {i}, first reply")
                    check_bytes(got[2 * i + 1][1], reporter_line(ident["model"]), f"request {i}, second reply")
                c.close()
            answered = d.wait_event("answered IP Reporter discovery request peer=192.0.2.12", count=20, timeout=2)
            runs = groups([e[0] for e in answered], 0.1)
            check([len(r) for r in runs] == [16, 4], f"answered in runs of {[len(r) for r in runs]}")
            pause = runs[1][0] - runs[0][-1]
            check(0.19 <= pause <= 0.5, f"the second pass came {pause:.3f}s after the first")
            time.sleep(0.3)
            check(not cap.burst_datagrams(), "a burst went out with --interval-seconds 0")
            check(not d.events("discovery burst sent"), "a burst was logged with --interval-seconds 0")
            print(f"  20 queued requests: 16, then 4 after {pause * 1000:.0f}ms")
        finally:
            cap.close()


def case_off_link(ctx):
    """Only broadcasts and senders on a connected subnet are answered; a
    dropped request does not count against the pass's 16."""
    with Sandbox(ctx.sandbox) as sb:
        ident = identity_files(sb)
        d = sb.start(ctx.daemon, ["--interval-seconds", "0"])
        d.wait_event("listening for Bitmain IP Reporter discovery requests")
        off = sb.lan_socket(OFFLINK_IP)
        on = sb.lan_socket()
        before = sb.board_udp_counters()
        request(off, b"spoofed?")
        time.sleep(0.6)
        after = sb.board_udp_counters()
        check(after["InDatagrams"] - before["InDatagrams"] == 1,
              f"the off-link request did not reach the daemon's socket: {before} -> {after}")
        check(not recv_replies(off, 1, 0.3), "an off-link unicast sender got a reply")
        check(not d.events("answered IP Reporter discovery request"),
              f"an off-link request was answered: {d.raw_lines()}")
        # 10 on-link, 10 off-link, 10 on-link queued (the on-link ones from
        # five senders, within each one's budget): the first pass drops the
        # 10 off-link ones and answers 16, the next answers 4.
        clients = sb.lan_clients(5)
        pid = pause_daemon(d)
        for i in range(10):
            request(clients[i % 5], b"a%d" % i)
        for i in range(10):
            request(off, b"o%d" % i)
        for i in range(10):
            request(clients[i % 5], b"b%d" % i)
        os.kill(pid, signal.SIGCONT)
        for c in clients:
            replies = recv_replies(c, 8, 3)
            check(len(replies) == 8, f"{len(replies)} replies to 4 on-link requests")
            c.close()
        check(not recv_replies(off, 1, 0.2), "an off-link unicast sender got a reply")
        answered = d.wait_event("answered IP Reporter discovery request", count=20)
        check(all("peer=192.0.2.12" in e[2] for e in answered), "answered an off-link peer")
        runs = groups([e[0] for e in answered], 0.1)
        check([len(r) for r in runs] == [16, 4], f"on-link requests answered in runs of {[len(r) for r in runs]}")
        # A broadcast from the off-link address is answered, to that address.
        bsock = sb.lan_socket(OFFLINK_IP, broadcast=True, device="lan0")
        for dst in ("255.255.255.255", BOARD_BROADCAST):
            request(bsock, b"who is there", dst)
            check_answered(bsock, ident["model"])
            d.wait_event(answered_line(f"{OFFLINK_IP}:{bsock.getsockname()[1]}", 12),
                         count=1 if dst != BOARD_BROADCAST else 2)
        for s in (off, on, bsock):
            s.close()


def case_button(ctx):
    """The recovery button through the GPIO value file: one warning while it
    is missing, a burst on each press, none while held or released."""
    with Sandbox(ctx.sandbox) as sb:
        ident = identity_files(sb)
        cap = Capture()
        try:
            d = sb.start(ctx.daemon, ["--interval-seconds", "0", "--button-gpio", "17"])
            path = "/sys/class/gpio/gpio17/value"
            watching = d.wait_event("watching recovery-button GPIO read-only")
            check(watching[0][2] == f"watching recovery-button GPIO read-only gpio=17 path={path}",
                  f"watching line: {watching[0][2]}")
            warn = d.wait_event("recovery-button GPIO read failed; continuing periodic beacon", timeout=2)
            check(re.fullmatch(rf"recovery-button GPIO read failed; continuing periodic beacon gpio=17 "
                               rf"path={re.escape(path)} error=.+", warn[0][2]) and warn[0][1] == "WARN",
                  f"warning: {warn[0]}")
            time.sleep(1.0)
            check(len(d.events("recovery-button GPIO read failed")) == 1, "more than one warning a minute")
            # Released: nothing.
            sb.write("gpio/gpio17/value", "1\n")
            time.sleep(0.6)
            check(not d.events("recovery-button edge"), "a released button triggered")
            # Pressed: one burst.
            sb.write("gpio/gpio17/value", "0\n")
            trig = d.wait_event("recovery-button edge triggered discovery burst", timeout=2)
            check(trig[0][2] == "recovery-button edge triggered discovery burst gpio=17", f"trigger: {trig[0][2]}")
            burst = cap.wait_burst_datagrams(15, timeout=3)
            check_burst(burst[:15], {"bitmain": reporter_line(ident["model"])})
            d.wait_event("discovery burst sent", timeout=2)
            check(burst[0].when - trig[0][0] < 0.2, "the burst did not follow the trigger")
            # Held down: no second burst.
            time.sleep(1.0)
            check(len(d.events("recovery-button edge")) == 1, "a held button triggered again")
            check(len(cap.burst_datagrams()) == 15, "a held button sent again")
            # Released and pressed again (blanks around the 0): a second burst.
            sb.write("gpio/gpio17/value", "1\n")
            time.sleep(0.5)
            sb.write("gpio/gpio17/value", " 0 \n")
            d.wait_event("recovery-button edge triggered discovery burst", count=2, timeout=2)
            cap.wait_burst_datagrams(30, timeout=3)
            d.wait_event("discovery burst sent", count=2, timeout=2)
            check(len(d.events("recovery-button GPIO read failed")) == 1, "a warning after the file came back")
        finally:
            cap.close()


def case_stdout_closed(ctx):
    """With its standard output gone, the daemon goes on serving requests
    and sending bursts."""
    with Sandbox(ctx.sandbox) as sb:
        identity_files(sb)
        cap = Capture()
        try:
            d = sb.start(ctx.daemon, ["--interval-seconds", "1", "--model", "Rig Z"])
            d.wait_event("discovery burst sent", timeout=5)
            d.close_stdout()
            first_bursts = len(cap.burst_datagrams())
            s = sb.lan_socket()
            time.sleep(0.3)
            for _ in range(2):
                request(s, b"hello")
                check_answered(s, "Rig Z", timeout=2.5)
                time.sleep(0.5)
            # The next periodic burst still goes out.
            wait_until(lambda: len(cap.burst_datagrams()) >= first_bursts + 15, 4)
            check(len(cap.burst_datagrams()) >= first_bursts + 15, "no burst after standard output was closed")
            check(d.alive(), f"the daemon died: status {d.proc.poll()}")
            request(s, b"still there?")
            check_answered(s, "Rig Z", timeout=2.5)
            check(d.stderr_text(), "nothing on standard error about the lost log lines")
            s.close()
        finally:
            cap.close()


# ---------------------------------------------------------------------------
# What is and is not a request

LAN_MAC_TEXT = "02:00:00:00:00:FE"


def send_udp_raw(src, sport, dst, payload, dport=IP_REPORTER_PORT):
    """Sends one UDP datagram with any source port, 0 included, through a raw
    socket in the current (lan) namespace; checksum 0 means none in IPv4."""
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
    try:
        s.bind((src, 0))
        s.sendto(struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload, (dst, 0))
    finally:
        s.close()


def listener_drops(sb):
    """The drops column of /proc/net/udp for the board's port 14235."""
    text = subprocess.run(sb.board_cmd("cat", "/proc/net/udp"), check=True, capture_output=True, text=True).stdout
    for line in text.splitlines()[1:]:
        fields = line.split()
        if fields[1].endswith(f":{IP_REPORTER_PORT:04X}"):
            return int(fields[-1])
    raise Failure(f"nothing listens on {IP_REPORTER_PORT}:\n{text}")


class Flood:
    """Calls send(n) for n = 0, 1, ... `rate` times a second, in steps of
    10 ms, on a thread of its own, until stopped or for `seconds`."""

    def __init__(self, send, rate, seconds=None):
        self.send = send
        self.rate = rate
        self.seconds = seconds
        self.sent = 0
        self.started = self.ended = time.monotonic()
        self.stop_event = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop_event.is_set() and (self.seconds is None or time.monotonic() - self.started < self.seconds):
            due = int((time.monotonic() - self.started) * self.rate)
            while self.sent < due:
                self.send(self.sent)
                self.sent += 1
            time.sleep(0.01)
        self.ended = time.monotonic()

    def running(self):
        return self.thread.is_alive()

    def stop(self):
        self.stop_event.set()
        self.thread.join(timeout=max(2.0, self.seconds or 0))


def ignored_line(peer, reason):
    return f"ignored IP Reporter datagram that is not a request peer={peer} reason={reason}"


def case_forged_loop(ctx):
    """One request forged in the name of a lan-side listener on 14235 that
    answers every datagram twice, as a responder that answers everything
    does: the board's two replies get answered, their answers do not, and
    the exchange ends there."""
    with Sandbox(ctx.sandbox) as sb:
        identity_files(sb)
        d = sb.start(ctx.daemon, ["--interval-seconds", "0"], env_extra=DEBUG_LOG)
        d.wait_event("listening for Bitmain IP Reporter discovery requests")
        peer = sb.lan_socket(port=IP_REPORTER_PORT)
        # The forged request carries the peer's address and port as its source.
        peer.sendto(b"who is there?", (BOARD_IP, IP_REPORTER_PORT))
        got = []
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            ready, _, _ = select.select([peer], [], [], 0.05)
            if not ready:
                continue
            data, src = peer.recvfrom(4096)
            got.append(data)
            peer.sendto(f"ipmac:{LAN_IP},{LAN_MAC_TEXT}".encode(), src)
            peer.sendto(f"Antminer S19,{LAN_IP},{LAN_MAC_TEXT}".encode(), src)
        peer.close()
        check(len(got) == 2, f"the peer received {len(got)} datagrams, wanted the board's 2 replies: {got[:6]}")
        answered = d.events("answered IP Reporter discovery request")
        check(len(answered) == 1, f"{len(answered)} requests answered: {d.raw_lines()}")
        reasons = [e[2] for e in d.events("ignored IP Reporter datagram")]
        lan_peer = f"{LAN_IP}:{IP_REPORTER_PORT}"
        want = [ignored_line(lan_peer, "ipmac reply"), ignored_line(lan_peer, "report line")] * 2
        check(reasons == want, f"ignored: {reasons}")


def case_not_requests(ctx):
    """Report lines, ipmac: lines and the stock ip,mac form get no answer,
    broadcast or unicast; near misses do; well-known source ports get
    nothing, 1024 is answered, and to port 0 the replies fail and are
    logged."""
    with Sandbox(ctx.sandbox) as sb:
        ident = identity_files(sb)
        d = sb.start(ctx.daemon, ["--interval-seconds", "0"], env_extra=DEBUG_LOG)
        d.wait_event("listening for Bitmain IP Reporter discovery requests")
        announcements = [
            (f"Antminer S19,{LAN_IP},{LAN_MAC_TEXT}".encode(), "report line"),
            (f"a,b,{LAN_IP},{LAN_MAC_TEXT.lower()}".encode(), "report line"),
            (b",0.0.0.0,00:00:00:00:00:00", "report line"),
            (f"ipmac:{LAN_IP},{LAN_MAC_TEXT}".encode(), "ipmac reply"),
            (f"{LAN_IP},{LAN_MAC_TEXT}".encode(), "stock announcement"),
        ]
        near_misses = [
            f"Antminer S19,{LAN_IP}".encode(),                         # no MAC
            f"Antminer S19,192.0.2.256,{LAN_MAC_TEXT}".encode(),       # a bad quad
            f"Antminer S19,{LAN_IP},{LAN_MAC_TEXT}\n".encode(),        # text after the MAC
            f"{LAN_IP},{LAN_MAC_TEXT} please".encode(),
        ]
        s = sb.lan_socket(broadcast=True, device="lan0")
        peer = f"{LAN_IP}:{s.getsockname()[1]}"
        for n, dst in enumerate((BOARD_IP, "255.255.255.255", BOARD_BROADCAST), 1):
            for payload, _ in announcements:
                request(s, payload, dst)
            for payload in near_misses:
                request(s, payload, dst)
            replies = recv_replies(s, 2 * len(near_misses) + 1, 1.5)
            check(len(replies) == 2 * len(near_misses),
                  f"to {dst}: {len(replies)} replies, wanted 2 for each of {len(near_misses)} near misses; log:\n  "
                  + "\n  ".join(d.raw_lines()))
            for i in range(0, len(replies), 2):
                check_bytes(replies[i][1], ipmac_line(), f"to {dst}: reply {i}")
                check_bytes(replies[i + 1][1], reporter_line(ident["model"]), f"to {dst}: reply {i + 1}")
            ignored = [e[2] for e in d.wait_event("ignored IP Reporter datagram", count=n * len(announcements))]
            check(ignored[-len(announcements):] == [ignored_line(peer, r) for _, r in announcements],
                  f"to {dst}: ignored {ignored[-len(announcements):]}")
        s.close()

        for port, answered in ((53, False), (1023, False), (1024, True)):
            p = sb.lan_socket(port=port)
            request(p, b"hello")
            if answered:
                check_answered(p, ident["model"])
            else:
                check(not recv_replies(p, 1, 0.6), f"source port {port} got a reply")
                d.wait_event(ignored_line(f"{LAN_IP}:{port}", "well-known source port"))
            p.close()
        check(not d.events(f"answered IP Reporter discovery request peer={LAN_IP}:53 "), "port 53 answered")

        send_udp_raw(LAN_IP, 0, BOARD_IP, b"hello")
        d.wait_event(answered_line(f"{LAN_IP}:0", 5))
        for message in ("ipmac discovery reply failed", "Bitmain-compatible discovery reply failed"):
            failed = d.wait_event(message)
            check(failed[0][1] == "WARN" and re.fullmatch(
                rf"{message} peer={LAN_IP}:0 error=.+ \(os error \d+\)", failed[0][2]), f"port 0: {failed[0]}")


def case_flood(ctx):
    """A probe sent during a flood of announcements (about 1,000 a second
    from several senders, as a thousand boards booting at once) is answered
    within 0.5 s, no announcement is answered and the listening socket
    drops nothing."""
    senders = 8
    rate = 1000
    seconds = 4.0
    with Sandbox(ctx.sandbox) as sb:
        identity_files(sb)
        d = sb.start(ctx.daemon, ["--interval-seconds", "0"])
        d.wait_event("listening for Bitmain IP Reporter discovery requests")
        socks = []
        for i in range(senders):
            address = f"192.0.2.{100 + i}"
            subprocess.run(["ip", "-n", sb.lan, "addr", "add", f"{address}/24", "dev", "lan0"], check=True)
            sock = sb.lan_socket(address, broadcast=True, device="lan0")
            socks.append((sock, f"Antminer S19,{address},02:00:00:00:01:{i:02X}".encode()))
        def send(n):
            sock, line = socks[n % senders]
            sock.sendto(line, ("255.255.255.255", IP_REPORTER_PORT))

        flooder = Flood(send, rate)
        latencies = []
        try:
            time.sleep(0.5)
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                probe = sb.lan_socket(broadcast=True, device="lan0")
                dst = "255.255.255.255" if len(latencies) % 2 else BOARD_IP
                sent_at = time.monotonic()
                request(probe, b"", dst)
                replies = recv_replies(probe, 2, 2.0)
                probe.close()
                check(len(replies) == 2, f"probe {len(latencies)} to {dst}: {len(replies)} replies")
                latencies.append(replies[0][0] - sent_at)
                time.sleep(0.25)
        finally:
            flooder.stop()
            elapsed = seconds + 0.5
            for sock, _ in socks:
                sock.close()
        time.sleep(0.5)
        answered = d.events("answered IP Reporter discovery request")
        check(len(answered) == len(latencies),
              f"{len(answered)} answered for {len(latencies)} probes: "
              f"{[e[2] for e in answered if 'request_len=0 ' not in e[2]][:3]}")
        drops = listener_drops(sb)
        latencies.sort()
        print(f"  {flooder.sent} announcements in {elapsed:.1f}s from {senders} senders; {len(latencies)} probes, "
              f"latency p50 {latencies[len(latencies) // 2] * 1000:.0f}ms max {latencies[-1] * 1000:.0f}ms; "
              f"{drops} dropped")
        check(latencies[-1] <= 0.5, f"a probe waited {latencies[-1]:.3f}s")
        check(drops == 0, f"the listening socket dropped {drops} datagrams")


def case_broadcast_address(ctx):
    """With and without a broadcast address on the board's eth0 (an address
    added without "brd" reads back as its own broadcast address): a unicast
    from an off-link sender is dropped, a broadcast from it and a unicast
    from an on-link sender are answered."""
    for brd in (True, False):
        with Sandbox(ctx.sandbox) as sb:
            if not brd:
                board_ip = ["ip", "-n", sb.board]
                subprocess.run(board_ip + ["addr", "del", f"{BOARD_IP}/24", "dev", "eth0"], check=True)
                subprocess.run(board_ip + ["addr", "add", f"{BOARD_IP}/24", "dev", "eth0"], check=True)
                subprocess.run(board_ip + ["route", "add", "default", "via", LAN_IP], check=True)
            shown = subprocess.run(["ip", "-n", sb.board, "-4", "addr", "show", "eth0"],
                                   check=True, capture_output=True, text=True).stdout
            check((" brd " in shown) == brd, f"the board's address:\n{shown}")
            ident = identity_files(sb)
            d = sb.start(ctx.daemon, ["--interval-seconds", "0"], env_extra=DEBUG_LOG)
            d.wait_event("listening for Bitmain IP Reporter discovery requests")
            off = sb.lan_socket(OFFLINK_IP, broadcast=True, device="lan0")
            request(off, b"from afar")
            dropped = d.wait_event("dropped IP Reporter request from off-link sender")
            check(dropped[0][2].endswith(f"peer={OFFLINK_IP}:{off.getsockname()[1]} destination={BOARD_IP}"),
                  f"brd {brd}: {dropped[0][2]}")
            check(not recv_replies(off, 1, 0.3), f"brd {brd}: an off-link unicast sender got a reply")
            request(off, b"anyone?", "255.255.255.255")
            check_answered(off, ident["model"])
            on = sb.lan_socket()
            request(on, b"hello")
            check_answered(on, ident["model"])
            d.wait_event("answered IP Reporter discovery request", count=2)
            time.sleep(0.3)
            check(len(d.events("answered IP Reporter discovery request")) == 2, f"brd {brd}: {d.raw_lines()}")
            off.close()
            on.close()


def case_secondary_address(ctx):
    """A request to a secondary address of the board is answered from that
    address, so a client whose socket is connected to it sees the replies;
    the primary address and a broadcast are answered from the primary."""
    secondary = "192.0.2.20"
    with Sandbox(ctx.sandbox) as sb:
        subprocess.run(["ip", "-n", sb.board, "addr", "add", f"{secondary}/24", "brd", "+", "dev", "eth0"], check=True)
        shown = subprocess.run(["ip", "-n", sb.board, "-4", "addr", "show", "eth0"],
                               check=True, capture_output=True, text=True).stdout
        check(re.search(rf"inet {secondary}/24 .*secondary", shown), f"not a secondary address:\n{shown}")
        ident = identity_files(sb)
        d = sb.start(ctx.daemon, ["--interval-seconds", "0"])
        d.wait_event("listening for Bitmain IP Reporter discovery requests")
        for address in (secondary, BOARD_IP):
            client = sb.lan_socket()
            client.connect((address, IP_REPORTER_PORT))
            client.send(b"who is there?")
            replies = recv_replies(client, 2, 2.0)
            check(len(replies) == 2, f"a client connected to {address}: {len(replies)} replies")
            check(all(r[2] == (address, IP_REPORTER_PORT) for r in replies),
                  f"replies from {[r[2] for r in replies]}, wanted {address}")
            check_bytes(replies[0][1], ipmac_line(), f"to {address}: first reply")
            client.close()
        b = sb.lan_socket(broadcast=True, device="lan0")
        request(b, b"anyone?", "255.255.255.255")
        check_answered(b, ident["model"])


# ---------------------------------------------------------------------------
# Senders that answer, floods and boards without an address


def ip_checksum(header):
    total = sum(struct.unpack(f"!{len(header) // 2}H", header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def send_frame_raw(src, dst, sport, dport, payload, eth_dst="ff:ff:ff:ff:ff:ff", device="lan0"):
    """One UDP datagram in an Ethernet frame of its own, so that any source
    address goes out as written, 0.0.0.0 included (an IP socket would put
    its own address in place of 0.0.0.0)."""
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                         socket.inet_aton(src), socket.inet_aton(dst))
    header = header[:10] + struct.pack("!H", ip_checksum(header)) + header[12:]
    eth = bytes.fromhex(eth_dst.replace(":", "")) + bytes.fromhex(LAN_MAC_TEXT.replace(":", "")) + b"\x08\x00"
    s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
    try:
        s.bind((device, 0))
        s.send(eth + header + udp)
    finally:
        s.close()


def run_answering_peer(sock, reply, seconds):
    """Answers every datagram that reaches `sock` with `reply`, for
    `seconds`; returns the arrival times of what it received."""
    got = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], 0.05)
        if ready:
            _, src = sock.recvfrom(4096)
            got.append(time.monotonic())
            sock.sendto(reply, src)
    return got


def case_answering_peer(ctx):
    """A peer on port 8600 that answers every datagram with 12 bytes, and one
    request in its name: a DNS server's NOTIMP (the QR bit set) is no request,
    so the exchange ends after one answer; 12 other bytes are requests, and
    the sender's budget ends the exchange within a handful of answers, for
    good."""
    notimp = bytes.fromhex("123484040000000000000000")
    other = bytes(12)
    with Sandbox(ctx.sandbox) as sb:
        identity_files(sb)
        d = sb.start(ctx.daemon, ["--interval-seconds", "0"], env_extra=DEBUG_LOG)
        d.wait_event("listening for Bitmain IP Reporter discovery requests")
        for address, reply, most in ((LAN_IP, notimp, 1), (sb.lan_address("192.0.2.2"), other, 16)):
            peer = sb.lan_socket(address, port=8600)
            peer.sendto(b"who is there?", (BOARD_IP, IP_REPORTER_PORT))
            started = time.monotonic()
            got = run_answering_peer(peer, reply, 6.0)
            peer.close()
            answered = d.events(f"answered IP Reporter discovery request peer={address}:8600 ")
            print(f"  {reply.hex()}: {len(answered)} answers, {len(got)} datagrams to the peer, "
                  f"the last {got[-1] - started if got else 0:.2f}s after the request")
            check(1 <= len(answered) <= most and len(got) == 2 * len(answered),
                  f"{reply.hex()}: {len(answered)} answers, {len(got)} datagrams to the peer")
            # Ended, and not restarted once the sender was quiet for longer
            # than the budget asks.
            check(got[-1] - started < 3.0, f"{reply.hex()}: still answered {got[-1] - started:.2f}s on")
        reasons = [e[2] for e in d.events("ignored IP Reporter datagram")]
        check(reasons == [ignored_line(f"{LAN_IP}:8600", "DNS response")] * 2, f"ignored: {reasons}")
        check(d.events("dismissed IP Reporter request over the sender's budget peer=192.0.2.2:8600 reason=budget spent"),
              f"no budget event: {d.raw_lines()}")


def case_zero_source(ctx):
    """A broadcast from 0.0.0.0:P while a service on the board's loopback
    listens on P: no request, so nothing reaches the service (a reply to
    0.0.0.0 would) and nothing leaves the board."""
    port = 40123
    with Sandbox(ctx.sandbox) as sb:
        identity_files(sb)
        service = subprocess.Popen(
            sb.board_cmd(sys.executable, "-c",
                         "import socket,sys\n"
                         "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                         f"s.bind(('127.0.0.1',{port}))\n"
                         "print('bound',flush=True)\n"
                         "while True:\n"
                         "    data,src=s.recvfrom(4096)\n"
                         "    print(src,data,flush=True)\n"),
            stdout=subprocess.PIPE, text=True)
        cap = Capture()
        try:
            check(service.stdout.readline().strip() == "bound", "the service did not bind")
            d = sb.start(ctx.daemon, ["--interval-seconds", "0"], env_extra=DEBUG_LOG)
            d.wait_event("listening for Bitmain IP Reporter discovery requests")
            send_frame_raw("0.0.0.0", "255.255.255.255", port, IP_REPORTER_PORT, b"hello")
            # A request after it is answered: the pass that took the first
            # one is over.
            s = sb.lan_socket()
            request(s, b"after")
            check_answered(s, "Antminer S19j Pro")
            s.close()
            time.sleep(0.3)
            left = [x for x in cap.datagrams() if x.src != LAN_IP and x.dport != IP_REPORTER_PORT]
        finally:
            cap.close()
            service.kill()
            service.wait()
        heard = service.stdout.read()
        service.stdout.close()
        check(not heard, f"the service on the board's loopback received: {heard}")
        d.wait_event(ignored_line(f"0.0.0.0:{port}", "unspecified source"))
        check(not d.events("answered IP Reporter discovery request peer=0.0.0.0"), f"answered: {d.raw_lines()}")
        check(len(left) == 2, f"the board sent, besides its 2 replies: {left}")


def case_flood_fair(ctx):
    """Host A floods 1,000 requests a second for 5 s while host B asks once
    a second: every request of B is answered within 0.5 s, during the flood
    and after it; A gets no more than its budget."""
    rate, seconds = 1000, 5.0
    with Sandbox(ctx.sandbox) as sb:
        ident = identity_files(sb)
        d = sb.start(ctx.daemon, ["--interval-seconds", "0"])
        d.wait_event("listening for Bitmain IP Reporter discovery requests")
        a = sb.lan_socket(sb.lan_address("192.0.2.50"))
        b = sb.lan_socket(sb.lan_address("192.0.2.51"))
        flooder = Flood(lambda n: a.sendto(b"who is there?", (BOARD_IP, IP_REPORTER_PORT)), rate, seconds)
        latencies = []
        try:
            time.sleep(0.5)
            for i in range(int(seconds) + 3):
                during = flooder.running()
                asked = time.monotonic()
                request(b, b"B %d" % i)
                replies = recv_replies(b, 2, 2.0)
                check(len(replies) == 2, f"B's request {i}: {len(replies)} replies")
                check_bytes(replies[1][1], reporter_line(ident["model"]), f"B's request {i}")
                latencies.append((during, replies[0][0] - asked))
                time.sleep(max(0.0, asked + 1.0 - time.monotonic()))
        finally:
            flooder.stop()
        a_answered = len(d.events("answered IP Reporter discovery request peer=192.0.2.50:"))
        a.close()
        b.close()
        during = [t for flood_on, t in latencies if flood_on]
        after = [t for flood_on, t in latencies if not flood_on]
        print(f"  A sent {flooder.sent}, answered {a_answered}; B's latency during the flood "
              f"max {max(during) * 1000:.0f}ms over {len(during)}, after max {max(after) * 1000:.0f}ms over {len(after)}")
        check(during and after, f"B asked {len(during)} times during the flood and {len(after)} after")
        check(max(t for _, t in latencies) <= 0.5, f"B waited {max(t for _, t in latencies):.3f}s")
        check(a_answered <= 16, f"the flooding host got {a_answered} answers")


def case_steady_client(ctx):
    """A client asking twice a second for 10 s (the budget's refill rate, a
    harder pace than Bitmain's tool at once a second) gets every answer; so
    does corvos-find's schedule (two queries at 0, 0.3 and 1.2 s)."""
    with Sandbox(ctx.sandbox) as sb:
        ident = identity_files(sb)
        d = sb.start(ctx.daemon, ["--interval-seconds", "0"])
        d.wait_event("listening for Bitmain IP Reporter discovery requests")
        s = sb.lan_socket(broadcast=True, device="lan0")
        started = time.monotonic()
        for i in range(20):
            time.sleep(max(0.0, started + 0.5 * i - time.monotonic()))
            request(s, b"scan %d" % i, "255.255.255.255" if i % 2 else BOARD_IP)
            check_answered(s, ident["model"])
        f = sb.lan_socket(sb.lan_address("192.0.2.60"), broadcast=True, device="lan0")
        started = time.monotonic()
        for when in (0.0, 0.3, 1.2, 3.0, 3.3, 4.2, 6.0, 6.3, 7.2):
            time.sleep(max(0.0, started + when - time.monotonic()))
            for dst in ("255.255.255.255", BOARD_BROADCAST):
                request(f, b"corvos-find", dst)
            replies = recv_replies(f, 4, 2.0)
            check(len(replies) == 4, f"corvos-find's queries at {when}s: {len(replies)} replies")
            check(all(r[1].startswith(b"{") for r in replies[0::2]), f"at {when}s: {replies}")
        s.close()
        f.close()


def case_unaddressed(ctx):
    """eth0 up without an IPv4 address: the burst reaches the segment from
    0.0.0.0, with ip 0.0.0.0 in its payloads; a request gets no reply."""
    with Sandbox(ctx.sandbox) as sb:
        ident = identity_files(sb)
        subprocess.run(["ip", "-n", sb.board, "addr", "flush", "dev", "eth0"], check=True)
        listener = sb.lan_socket("0.0.0.0", port=BEACON_PORT)
        cap = Capture()
        try:
            d = sb.start(ctx.daemon, ["--interval-seconds", "60"])
            sent = d.wait_event("discovery burst sent", timeout=5)
            beacons = recv_replies(listener, 5, 2.0)
            asker = sb.lan_socket(broadcast=True, device="lan0")
            request(asker, b"anyone?", "255.255.255.255")
            check(not recv_replies(asker, 1, 0.6), "the board without an address answered a request")
            asker.close()
            burst = [x for x in cap.datagrams("0.0.0.0")]
        finally:
            cap.close()
            listener.close()
        check(sent[0][2] == f"discovery burst sent model={ident['model']} ip=0.0.0.0 mac={BOARD_MAC}", sent[0][2])
        check(len(burst) == 15, f"{len(burst)} datagrams from 0.0.0.0: {burst}")
        for i, x in enumerate(burst):
            label, dst, port = BURST_TARGETS[i % 3]
            check((x.dst, x.dport) == (dst, port), f"datagram {i} to {x.dst}:{x.dport}, wanted {label}")
        check_bytes(burst[0].payload, reporter_line(ident["model"], ip="0.0.0.0"), "report line")
        check(len(beacons) == 5 and all(src[0] == "0.0.0.0" for _, _, src in beacons),
              f"the listener on {BEACON_PORT}: {beacons}")
        check(json.loads(beacons[0][1])["ip"] == "0.0.0.0", f"beacon {beacons[0][1]}")
        check_bytes(burst[2].payload, mdns_announcement(ident["hostname"], ident["model"], ident["platform"],
                                                        "0.0.0.0", BOARD_MAC, "dead", 8080), "announcement")


def case_finder_query(ctx):
    """corvos-find's query gets the beacon and the announcement, unicast from
    14235; a vendor-style request gets exactly the two replies, and so does
    anything that is not exactly the query."""
    with Sandbox(ctx.sandbox) as sb:
        ident = identity_files(sb)
        d = sb.start(ctx.daemon, ["--interval-seconds", "0", "--api-port", "4028"], corvd=True)
        d.wait_event("listening for Bitmain IP Reporter discovery requests")
        s = sb.lan_socket(broadcast=True, device="lan0")
        for dst in (BOARD_IP, "255.255.255.255"):
            request(s, b"corvos-find", dst)
            replies = recv_replies(s, 3, 1.0)
            check(len(replies) == 2, f"to {dst}: {len(replies)} replies to the query")
            check(all(r[2] == (BOARD_IP, IP_REPORTER_PORT) for r in replies), f"from {[r[2] for r in replies]}")
            check(replies[0][1].startswith(b"{"), f"to {dst}: the first reply is no beacon: {replies[0][1]}")
            beacon_of(replies[0][1], {
                "corvd_status": "alive", "hostname": ident["hostname"], "ip": BOARD_IP, "mac": BOARD_MAC,
                "model": ident["model"], "platform": ident["platform"]})
            check_bytes(replies[1][1], mdns_announcement(ident["hostname"], ident["model"], ident["platform"],
                                                         BOARD_IP, BOARD_MAC, "alive", 4028), "announcement")
        for payload in (b"", b"corvos-find\n", b"CORVOS-FIND"):
            request(s, payload)
            replies = recv_replies(s, 3, 1.0)
            check(len(replies) == 2, f"{payload!r}: {len(replies)} replies")
            check_bytes(replies[0][1], ipmac_line(), f"{payload!r}: first reply")
            check_bytes(replies[1][1], reporter_line(ident["model"]), f"{payload!r}: second reply")
        s.close()


CASES = {
    "burst": case_burst,
    "once": case_once,
    "no_route": case_no_route,
    "port_taken": case_port_taken,
    "requests": case_requests,
    "off_link": case_off_link,
    "button": case_button,
    "stdout_closed": case_stdout_closed,
    "forged_loop": case_forged_loop,
    "not_requests": case_not_requests,
    "flood": case_flood,
    "broadcast_address": case_broadcast_address,
    "secondary_address": case_secondary_address,
    "answering_peer": case_answering_peer,
    "zero_source": case_zero_source,
    "flood_fair": case_flood_fair,
    "steady_client": case_steady_client,
    "unaddressed": case_unaddressed,
    "finder_query": case_finder_query,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--daemon", help="the corvos-discovery executable")
    parser.add_argument("--sandbox", default=os.path.join(HERE, "board_sandbox.sh"))
    parser.add_argument("--list", action="store_true")
    parser.add_argument("cases", nargs="*")
    ctx = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    if ctx.list:
        print("\n".join(CASES))
        return 0
    unknown = [c for c in ctx.cases if c not in CASES]
    if unknown or not ctx.cases or not ctx.daemon:
        parser.error(f"give --daemon and cases from: {' '.join(CASES)}" + (f" (unknown: {unknown})" if unknown else ""))
    status = cannot_run("the board tests")
    if status is not None:
        return status
    # Leftovers of runs that were killed before they could clean up.
    subprocess.run([ctx.sandbox, "gc"], check=False)
    return run_cases(CASES, ctx.cases, ctx)


if __name__ == "__main__":
    sys.exit(main())
