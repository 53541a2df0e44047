#!/usr/bin/env python3
"""Captures one discovery burst on a network interface and checks it.

Run inside the peer network namespace, on the far end of the board's veth
link. It listens with a packet socket (so nothing needs to be bound to the
ports), writes --ready once it listens, and captures until --stop appears
(plus a short drain) or --timeout passes. Then it checks the UDP datagrams
that came from --ip:

  * exactly 15, in the order report line to 255.255.255.255:14235, beacon to
    255.255.255.255:14237, mDNS announcement to 224.0.0.251:5353, five times;
  * all from one source port, with the same bytes in every cycle;
  * the report line is "model,ip,mac"; the beacon is compact JSON with its
    keys in order; the mDNS message parses and carries the API port, the
    model, the address and the MAC.

Exit status: 0 all checks pass, 1 a check failed, 3 nothing was captured.
"""

import argparse
import json
import os
import select
import socket
import struct
import sys
import time

ETH_P_IP = 0x0800
BROADCAST = "255.255.255.255"
MDNS_GROUP = "224.0.0.251"
TARGETS = [(BROADCAST, 14235, "bitmain"), (BROADCAST, 14237, "corv"), (MDNS_GROUP, 5353, "mdns")]
BEACON_KEYS = ["corvd_status", "firmware", "hostname", "ip", "mac", "model", "platform", "service",
               "ts", "uptime_s"]


def capture(iface, ready, stop, timeout, source):
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(ETH_P_IP))
    sock.bind((iface, ETH_P_IP))
    with open(ready, "w") as f:
        f.write("listening\n")
    datagrams = []
    deadline = time.monotonic() + timeout
    drain_until = None
    while True:
        now = time.monotonic()
        if drain_until is None and os.path.exists(stop):
            drain_until = now + 0.3
        end = min(deadline, drain_until) if drain_until is not None else deadline
        if now >= end:
            break
        readable, _, _ = select.select([sock], [], [], min(0.05, end - now))
        if readable:
            keep(sock.recv(65535), source, datagrams)
    # What arrived while this process waited for the processor (a busy
    # machine) is still queued: take it too.
    sock.setblocking(False)
    while True:
        try:
            keep(sock.recv(65535), source, datagrams)
        except BlockingIOError:
            break
    sock.close()
    return datagrams


def keep(packet, source, datagrams):
    """Appends the packet to datagrams if it is a UDP datagram from source."""
    if len(packet) < 20 or packet[0] >> 4 != 4 or packet[9] != socket.IPPROTO_UDP:
        return
    header_len = (packet[0] & 0x0F) * 4
    src = socket.inet_ntoa(packet[12:16])
    dst = socket.inet_ntoa(packet[16:20])
    if src != source:
        return
    sport, dport, length = struct.unpack("!HHH", packet[header_len:header_len + 6])
    payload = packet[header_len + 8:header_len + length]
    datagrams.append({"dst": dst, "dport": dport, "sport": sport, "payload": payload})


def read_name(msg, pos):
    labels = []
    while True:
        n = msg[pos]
        if n & 0xC0:
            raise ValueError("compression pointer at offset %d" % pos)
        pos += 1
        if n == 0:
            return ".".join(labels), pos
        labels.append(msg[pos:pos + n].decode("ascii"))
        pos += n


def parse_mdns(msg):
    ident, flags, qd, an, ns, ar = struct.unpack("!6H", msg[:12])
    pos = 12
    records = []
    for _ in range(an):
        name, pos = read_name(msg, pos)
        rtype, rclass, ttl, rdlen = struct.unpack("!HHIH", msg[pos:pos + 10])
        pos += 10
        records.append({"name": name, "type": rtype, "class": rclass, "ttl": ttl,
                        "data": msg[pos:pos + rdlen], "offset": pos})
        pos += rdlen
    if pos != len(msg):
        raise ValueError("%d bytes after the last record" % (len(msg) - pos))
    return (ident, flags, qd, an, ns, ar), records


class Checker:
    def __init__(self):
        self.failures = []

    def expect(self, what, got, want):
        if got != want:
            self.failures.append("%s: got %r, want %r" % (what, got, want))
            return False
        return True


def check(datagrams, model, ip, mac, api_port):
    c = Checker()
    order = [(d["dst"], d["dport"]) for d in datagrams]
    c.expect("number of datagrams", len(datagrams), 15)
    c.expect("destinations in order", order, [(a, p) for a, p, _ in TARGETS] * 5)
    if not datagrams:
        return c.failures
    c.expect("source ports", sorted({d["sport"] for d in datagrams}), [datagrams[0]["sport"]])
    by_target = {}
    for d in datagrams:
        by_target.setdefault(d["dport"], []).append(d["payload"])
    for dst, port, label in TARGETS:
        payloads = by_target.get(port, [])
        c.expect("%s payloads that differ from the first" % label,
                 [i for i, p in enumerate(payloads) if p != payloads[0]], [])

    if by_target.get(14235):
        c.expect("report line", by_target[14235][0], ("%s,%s,%s" % (model, ip, mac)).encode())

    if by_target.get(14237):
        raw = by_target[14237][0]
        try:
            beacon = json.loads(raw.decode("utf-8"))
        except ValueError as e:
            c.failures.append("beacon is not JSON (%s): %r" % (e, raw))
        else:
            c.expect("beacon keys", list(beacon), BEACON_KEYS)
            c.expect("beacon bytes, compact and in key order",
                     raw, json.dumps(beacon, separators=(",", ":"), sort_keys=True,
                                     ensure_ascii=False).encode("utf-8"))
            for key, want in (("ip", ip), ("mac", mac), ("model", model),
                              ("service", "corvos-discovery"), ("firmware", "CORV_OS")):
                c.expect("beacon %s" % key, beacon.get(key), want)
            c.expect("beacon ts is an integer near now",
                     isinstance(beacon.get("ts"), int) and abs(beacon["ts"] - time.time()) < 600, True)

    if by_target.get(5353):
        try:
            header, records = parse_mdns(by_target[5353][0])
        except (ValueError, IndexError, struct.error, UnicodeDecodeError) as e:
            c.failures.append("mDNS announcement does not parse: %s" % e)
        else:
            c.expect("mDNS header (id, flags, qd, an, ns, ar)", header, (0, 0x8400, 0, 4, 0, 0))
            c.expect("mDNS record types", [r["type"] for r in records], [12, 33, 16, 1])
            c.expect("mDNS record classes", [r["class"] for r in records], [1, 0x8001, 0x8001, 0x8001])
            c.expect("mDNS TTLs", [r["ttl"] for r in records], [120] * 4)
            if [r["type"] for r in records] == [12, 33, 16, 1]:
                ptr, srv, txt, a = records
                c.expect("PTR name", ptr["name"], "_corvos._udp.local")
                c.expect("SRV port", struct.unpack("!H", srv["data"][4:6])[0], api_port)
                strings, pos = [], 0
                while pos < len(txt["data"]):
                    n = txt["data"][pos]
                    strings.append(txt["data"][pos + 1:pos + 1 + n].decode("utf-8"))
                    pos += 1 + n
                keys = [s.split("=", 1)[0] for s in strings]
                c.expect("TXT keys", keys, ["model", "platform", "ip", "mac", "api_port", "corvd"])
                values = dict(s.split("=", 1) for s in strings)
                c.expect("TXT model", values.get("model"), model)
                c.expect("TXT ip", values.get("ip"), ip)
                c.expect("TXT mac", values.get("mac"), mac)
                c.expect("TXT api_port", values.get("api_port"), str(api_port))
                c.expect("A record", a["data"], socket.inet_aton(ip))
    return c.failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--iface", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--stop", required=True)
    parser.add_argument("--timeout", type=float, default=30)
    parser.add_argument("--ip", required=True, help="the board's address")
    parser.add_argument("--mac", required=True, help="the board's MAC, upper case")
    parser.add_argument("--model", required=True)
    parser.add_argument("--api-port", type=int, required=True)
    args = parser.parse_args()

    datagrams = capture(args.iface, args.ready, args.stop, args.timeout, args.ip)
    for i, d in enumerate(datagrams):
        print("  %2d %s:%d from port %d, %d bytes" % (i + 1, d["dst"], d["dport"], d["sport"],
                                                    len(d["payload"])))
    if not datagrams:
        print("  no datagram captured")
        return 3
    failures = check(datagrams, args.model, args.ip, args.mac, args.api_port)
    for f in failures:
        print("  mismatch: " + f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
