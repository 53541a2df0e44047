#!/usr/bin/python3
"""What the responder does with a peer that answers, a flooding host and a
steady one; the same script measures any build, so the figures of two builds
(say main and a branch) can be set side by side.

    scripts/measure-responder.py --daemon PATH [--sandbox PATH] [--seconds S]

On a board of tests/netns/board_sandbox.sh, with the real daemon:

- an answering peer: a socket on the lan at port 8600 that answers every
  datagram with 12 bytes, once as a DNS server's NOTIMP (QR set) and once
  12 zero bytes, after one request sent in its name: the datagrams each way
  and the "answered" events in S seconds (default 5);
- a flood: host A sends 1,000 requests a second for S seconds while host B
  sends one a second, during the flood and for 3 s after it: B's latency
  (first reply) during and after, A's answers, and the daemon's CPU time
  over the flood (utime + stime from /proc);
- the per-sender table's size: sizeof(SenderBudget), compiled from the
  source tree when the header is there (none on a build without it).

Needs root (exit 77 otherwise). Every namespace and process is removed on
every way out.
"""

import argparse
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "netns"))
import board_test  # noqa: E402
from board_test import BOARD_IP, IP_REPORTER_PORT, LAN_IP, Sandbox, identity_files, recv_replies  # noqa: E402


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def answering_peer(ctx, sb, d):
    for name, address, reply in (("NOTIMP", LAN_IP, bytes.fromhex("123484040000000000000000")),
                                 ("12 zero bytes", sb.lan_address("192.0.2.2"), bytes(12))):
        peer = sb.lan_socket(address, port=8600)
        peer.sendto(b"who is there?", (BOARD_IP, IP_REPORTER_PORT))
        got = board_test.run_answering_peer(peer, reply, ctx.seconds)
        peer.close()
        time.sleep(0.5)
        answered = d.events(f"answered IP Reporter discovery request peer={address}:8600 ")
        print(f"peer at 8600 answering with {name}: {len(got)} datagrams to the peer and {len(got)} back "
              f"in {ctx.seconds:.0f}s, {len(answered)} answered events")


def flood(ctx, sb, d):
    a = sb.lan_socket(sb.lan_address("192.0.2.50"))
    b = sb.lan_socket(sb.lan_address("192.0.2.51"))
    pid = d.host_pid()
    cpu_start = cpu_seconds(pid)
    flooder = board_test.Flood(lambda n: a.sendto(b"who is there?", (BOARD_IP, IP_REPORTER_PORT)), 1000, ctx.seconds)
    during, after = [], []
    time.sleep(0.5)
    for i in range(int(ctx.seconds) + 3):
        flooding = flooder.running()
        asked = time.monotonic()
        b.sendto(b"B %d" % i, (BOARD_IP, IP_REPORTER_PORT))
        replies = recv_replies(b, 2, 10.0)
        latency = replies[0][0] - asked if replies else float("inf")
        (during if flooding else after).append(latency)
        time.sleep(max(0.0, asked + 1.0 - time.monotonic()))
    flooder.stop()
    cpu = cpu_seconds(pid) - cpu_start
    took = flooder.ended - flooder.started
    a_answered = len(d.events("answered IP Reporter discovery request peer=192.0.2.50:"))
    ms = lambda xs: " ".join(f"{x * 1000:.0f}" for x in xs)  # noqa: E731
    print(f"flood: A sent {flooder.sent} requests in {took:.1f}s, {a_answered} answered; "
          f"daemon CPU {cpu:.2f}s over the flood and the 3 s after it ({100 * cpu / took:.1f}% of a core)")
    print(f"flood: B's latency in ms during: {ms(during)}")
    print(f"flood: B's latency in ms after:  {ms(after)}")
    a.close()
    b.close()


def table_size():
    header = os.path.join(ROOT, "src", "discovery", "sender_budget.h")
    if not os.path.exists(header):
        print("per-sender table: none in this source tree")
        return
    program = ('#include "discovery/sender_budget.h"\n#include <cstdio>\n'
               'int main() { std::printf("%zu %zu\\n", sizeof(corvos::SenderBudget), corvos::SenderBudget::CAPACITY); }\n')
    exe = "/tmp/measure-responder-sizeof"
    subprocess.run(["c++", "-std=c++20", "-I", os.path.join(ROOT, "src"), "-x", "c++", "-", "-o", exe],
                   input=program.encode(), check=True)
    size, capacity = subprocess.run([exe], capture_output=True, text=True, check=True).stdout.split()
    os.remove(exe)
    print(f"per-sender table: sizeof(SenderBudget) = {size} bytes for {capacity} senders, allocated once")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--sandbox", default=os.path.join(ROOT, "tests", "netns", "board_sandbox.sh"))
    parser.add_argument("--seconds", type=float, default=5.0)
    ctx = parser.parse_args()
    if os.geteuid() != 0:
        print("measuring needs root (network namespaces)", file=sys.stderr)
        return 77
    sys.stdout.reconfigure(line_buffering=True)
    table_size()
    for step in (answering_peer, flood):
        with Sandbox(ctx.sandbox) as sb:
            identity_files(sb)
            d = sb.start(ctx.daemon, ["--interval-seconds", "0"], env_extra={"CORVOS_DISCOVERY_LOG": "info"})
            d.wait_event("listening for Bitmain IP Reporter discovery requests")
            step(ctx, sb, d)
    return 0


if __name__ == "__main__":
    sys.exit(main())
