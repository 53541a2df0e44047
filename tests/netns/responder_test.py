#!/usr/bin/python3
"""End-to-end tests of the responder between real boards on one segment:
no single forged datagram starts an exchange between two boards. The
segment and its boards are find_test.py's (a bridge, an operator namespace
at 192.0.2.1 and boards built by board_sandbox.sh); the operator namespace
forges the datagrams, written frame by frame so that any source goes out as
written.

    responder_test.py --daemon PATH [--sandbox PATH] CASE [CASE...]

Exit status 0 when every case passes, 1 when one fails, 77 when the cases
cannot run here (not root).
"""

import argparse
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from cases import cannot_run, check, run_cases  # noqa: E402
from find_test import Segment  # noqa: E402

IP_REPORTER_PORT = 14235
DEBUG_LOG = {"CORVOS_DISCOVERY_LOG": "debug"}
# A tunnel's hardware address as sysfs shows it: 16 bytes, 47 characters.
TUNNEL_ADDRESS = ":".join(["00"] * 16)

# Runs in the operator namespace: one UDP datagram in an Ethernet frame of
# its own. Arguments: source address, source port, destination address, its
# MAC, payload.
FORGE = r'''
import socket, struct, sys
src, sport, dst, mac, payload = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5].encode()
udp = struct.pack("!HHHH", sport, 14235, 8 + len(payload), 0) + payload
ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, socket.inet_aton(src), socket.inet_aton(dst))
total = sum(struct.unpack("!10H", ip))
while total >> 16:
    total = (total & 0xFFFF) + (total >> 16)
ip = ip[:10] + struct.pack("!H", ~total & 0xFFFF) + ip[12:]
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind(("op0", 0))
s.send(bytes.fromhex(mac.replace(":", "")) + bytes.fromhex("02f1ff000001") + b"\x08\x00" + ip + udp)
'''


def log_lines(board):
    board.log.seek(0)
    return board.log.read().decode("utf-8", "replace").splitlines()


def answered(board):
    return [line for line in log_lines(board) if "answered IP Reporter discovery request" in line]


def forge(seg, src, sport, dst_board, payload):
    subprocess.run(seg.operator([sys.executable, "-c", FORGE, src, str(sport), dst_board.address,
                                 dst_board.mac, payload]), check=True)


def two_boards(seg, prepare=None):
    boards = [seg.board("192.0.2.100", "02:F1:00:00:01:01", model="s19jpro"),
              seg.board("192.0.2.101", "02:F1:00:00:01:02", model="s19jpro")]
    for b in boards:
        if prepare:
            prepare(b)
        b.start(["--interval-seconds", "0"], env_extra=DEBUG_LOG)
    for b in boards:
        b.wait_listening()
    return boards


def settle_and_count(boards, seconds):
    """The answers of each board, once nothing changed for `seconds`."""
    counts = None
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        time.sleep(seconds)
        now = [len(answered(b)) for b in boards]
        if now == counts:
            break
        counts = now
    return counts


def case_forged_query(ctx):
    """corvos-find's query forged from board A's address and port 14235 to
    board B: B sends its beacon and announcement to A, which takes neither
    for a request, and the exchange ends there."""
    with Segment(ctx) as seg:
        a, b = two_boards(seg)
        forge(seg, a.address, IP_REPORTER_PORT, b, "corvos-find")
        counts = settle_and_count([a, b], 1.5)
        check(counts == [0, 1], f"answers of A and B: {counts}\nA: {log_lines(a)}\nB: {log_lines(b)}")
        check(f"peer={a.address}:{IP_REPORTER_PORT} request_len=11" in answered(b)[0], answered(b)[0])
        ignored = [line.split("reason=")[1] for line in log_lines(a) if f"peer={b.address}:{IP_REPORTER_PORT} reason=" in line]
        check(ignored == ["beacon", "DNS response"], f"A ignored: {ignored}")


def case_mac_not_eth0(ctx):
    """Two boards without an eth0 whose listing puts a tunnel's 47-character
    address first: each reports the MAC of its Ethernet interface, so a
    request forged between them ends after one board's replies."""

    def tunnel_first(board):
        # The listing's order follows the file system (often a hash of the
        # name), so the Ethernet interface gets the first of these names
        # that is listed after the tunnel.
        net = os.path.join(board.dir, "net")
        os.makedirs(os.path.join(net, "ip6tnl0"))
        with open(os.path.join(net, "ip6tnl0", "address"), "w") as f:
            f.write(TUNNEL_ADDRESS + "\n")
        for name in [f"end{i}" for i in range(10)] + [f"enp{i}s0" for i in range(10)] + [f"eno{i}" for i in range(10)]:
            os.makedirs(os.path.join(net, name))
            with open(os.path.join(net, name, "address"), "w") as f:
                f.write(board.mac.lower() + "\n")
            if os.listdir(net)[0] == "ip6tnl0":
                return
            os.remove(os.path.join(net, name, "address"))
            os.rmdir(os.path.join(net, name))
        check(False, f"no Ethernet name is listed after the tunnel here: {os.listdir(net)}")

    with Segment(ctx) as seg:
        a, b = two_boards(seg, tunnel_first)
        forge(seg, a.address, IP_REPORTER_PORT, b, "who is there?")
        counts = settle_and_count([a, b], 1.5)
        check(counts == [0, 1], f"answers of A and B: {counts}\nA: {log_lines(a)[-5:]}\nB: {log_lines(b)[-5:]}")
        check(answered(b)[0].endswith(f"mac={b.mac}"), f"B's MAC: {answered(b)[0]}")


CASES = {
    "forged_query": case_forged_query,
    "mac_not_eth0": case_mac_not_eth0,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--daemon", required=True, help="the corvos-discovery executable")
    parser.add_argument("--sandbox", default=os.path.join(HERE, "board_sandbox.sh"))
    parser.add_argument("cases", nargs="+")
    ctx = parser.parse_args()
    ctx.find = "/bin/false"  # the segment's finder: not run here
    sys.stdout.reconfigure(line_buffering=True)
    unknown = [c for c in ctx.cases if c not in CASES]
    if unknown:
        parser.error(f"unknown cases {unknown}; known: {' '.join(CASES)}")
    status = cannot_run("the responder tests")
    if status is not None:
        return status
    return run_cases(CASES, ctx.cases, ctx)


if __name__ == "__main__":
    sys.exit(main())
