#!/usr/bin/python3
"""Reads back the beacon and the mDNS announcement with parsers that no one
here wrote: python3's json module and Debian's python3-dnspython.

Usage: check_payloads.py PAYLOAD_DUMP

Every identity of the table below goes through PAYLOAD_DUMP; the script then
checks that json reads back every member of the beacon and that dnspython
reads back every record, name and TXT string of the announcement. Exits 0
when all hold, 1 on a mismatch, 77 when dnspython is not installed.
"""

import json
import subprocess
import sys

try:
    import dns.message
    import dns.version
    import dns.name
    import dns.rdata
    import dns.rdataclass
    import dns.rdatatype
except ImportError:
    print("skipped: dnspython is not installed (Debian package python3-dnspython)")
    sys.exit(77)

U64_MAX = 2**64 - 1
TS = 1767225600


def ident(**fields):
    """An identity; texts are bytes, every field defaults to the S19j Pro."""
    base = dict(platform=b"am3-bb", model=b"Antminer S19j Pro", hostname=b"corvos",
                ip=b"192.168.1.20", mac=b"AA:BB:CC:DD:EE:FF", corvd_status=b"alive",
                uptime_s=3600, api_port=8080, ts=TS)
    for key, value in fields.items():
        base[key] = value.encode() if isinstance(value, str) else value
    return base


# Each case: a name, the identity, the instance label and the A record's
# address (None when there is none) that the announcement must carry, and the
# "ts" the beacon must carry.
CASES = [
    ("ordinary", ident(), "corvos", "192.168.1.20"),
    ("empty texts, no uptime",
     ident(platform="", model="", hostname="", ip="", mac="", corvd_status="", uptime_s=None),
     "corvos", None),
    ("no address", ident(ip="0.0.0.0", corvd_status="dead"), "corvos", None),
    ("host name with a domain", ident(hostname="miner.local"), "miner-local", "192.168.1.20"),
    ("capitals and underscore", ident(hostname="Rig_07", ip="10.0.0.255"), "Rig_07", "10.0.0.255"),
    ("dashes and dots", ident(hostname="--rig.07..lab--"), "rig-07--lab", "192.168.1.20"),
    ("only dots", ident(hostname="..."), "corvos", "192.168.1.20"),
    ("control bytes",
     ident(hostname=b"a\x00b\x01\x1f\x7f", model=b"S19 \"pro\"\\\t\n\x00\x1b\x7f/x",
           platform=b"\r\x08\x0c"),
     "a-b", "192.168.1.20"),
    ("non-ASCII text",
     ident(hostname="mineur-été-日本", model="Антмайнер S19 ✓", platform="am2-s19j",
           mac="aa:bb:cc:dd:ee:ff"),
     "mineur--t", "192.168.1.20"),
    ("only non-ASCII and punctuation", ident(hostname="日本 !?,é"), "corvos", "192.168.1.20"),
    ("underscores only", ident(hostname="_" * 70), "_" * 63, "192.168.1.20"),
    ("dashes before a long name", ident(hostname="-" * 10 + "abcdefghij" * 6),
     ("abcdefghij" * 6)[:53], "192.168.1.20"),
    ("300-byte values",
     ident(hostname="h" * 300, model="é" * 150, platform="p" * 300, ip="1" * 300,
           mac="M" * 300, corvd_status="c" * 300, uptime_s=U64_MAX),
     "h" * 63, None),
    ("not UTF-8", ident(hostname=b"\xff\xfehost\xc3", model=b"\xc3\x28\xed\xa0\x80"),
     "host", "192.168.1.20"),
    ("leading zero in the address", ident(ip="192.168.001.20"), "corvos", None),
    ("address with a blank", ident(ip="192.168.1.20 "), "corvos", None),
    ("broadcast address", ident(ip="255.255.255.255"), "corvos", "255.255.255.255"),
    ("largest port and uptime", ident(api_port=65535, uptime_s=U64_MAX), "corvos",
     "192.168.1.20"),
    ("smallest port, zero uptime", ident(api_port=1, uptime_s=0), "corvos", "192.168.1.20"),
    ("clock before the epoch", ident(ts=-5), "corvos", "192.168.1.20"),
    ("JSON specials in every text",
     ident(hostname='a"b\\c/d', model='m"\\/', platform="\\", ip='"', mac="/",
           corvd_status='"alive"'),
     "a-b-c-d", None),
]

TEXT_FIELDS = ("platform", "model", "hostname", "ip", "mac", "corvd_status")
TXT_KEYS = (("model=", "model"), ("platform=", "platform"), ("ip=", "ip"), ("mac=", "mac"),
            ("api_port=", None), ("corvd=", "corvd_status"))


def dump_line(i):
    fields = [i[f].hex() or "-" for f in TEXT_FIELDS]
    fields.append("-" if i["uptime_s"] is None else str(i["uptime_s"]))
    fields += [str(i["api_port"]), str(i["ts"])]
    return " ".join(fields)


def check_beacon(i, doc):
    """json must read back the same ten members, and writing them again the
    way python's json writes a compact, key-sorted object must give the very
    same bytes: its escape table is ours."""
    # Bytes that are not UTF-8 travel unchanged; surrogateescape keeps them.
    text = doc.decode("utf-8", "surrogateescape")
    obj = json.loads(text)  # strict: a raw control byte in a string fails here
    want = {key: i[key].decode("utf-8", "surrogateescape") for key in TEXT_FIELDS}
    want.update(firmware="CORV_OS", service="corvos-discovery", ts=max(i["ts"], 0),
                uptime_s=i["uptime_s"])
    problems = []
    if list(obj) != sorted(want):
        problems.append("members %r, want %r" % (list(obj), sorted(want)))
    for key, value in want.items():
        got = obj.get(key, "<missing>")
        if got != value or type(got) is not type(value):
            problems.append("%s: read %r, want %r" % (key, got, value))
    again = json.dumps(want, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    if again.encode("utf-8", "surrogateescape") != doc:
        problems.append("bytes differ from json's own compact form:\n  got  %r\n  want %r"
                        % (doc, again.encode("utf-8", "surrogateescape")))
    return problems


def in_class(rrset):
    """The rdata read as class IN: dnspython keeps the cache-flush bit as
    part of the class and leaves IN-only types (SRV, A) undecoded then."""
    rdata = rrset[0]
    if isinstance(rdata, dns.rdata.GenericRdata):
        return dns.rdata.from_wire(dns.rdataclass.IN, rrset.rdtype, rdata.data, 0,
                                   len(rdata.data))
    return rdata


def check_announcement(i, label, address, wire):
    problems = []
    try:
        msg = dns.message.from_wire(wire)
    except Exception as e:  # any parse failure is the finding
        return ["dnspython rejects the message: %r" % e]
    if msg.id != 0 or msg.flags != 0x8400:
        problems.append("id %d flags %#06x, want 0 and 0x8400" % (msg.id, msg.flags))
    if msg.question or msg.authority or msg.additional:
        problems.append("sections other than the answers are not empty")
    ancount = int.from_bytes(wire[6:8], "big")
    want_count = 4 if address else 3
    if ancount != want_count:
        problems.append("ANCOUNT %d, want %d" % (ancount, want_count))

    service = dns.name.from_text("_corvos._udp.local.")
    instance = dns.name.Name((label.encode(),) + service.labels)
    host = dns.name.Name((label.encode(), b"local", b""))
    txt_strings = []
    for key, field in TXT_KEYS:
        value = str(i["api_port"]).encode() if field is None else i[field]
        txt_strings.append((key.encode() + value)[:255])

    want = [(service, dns.rdatatype.PTR, 0x0001), (instance, dns.rdatatype.SRV, 0x8001),
            (instance, dns.rdatatype.TXT, 0x8001)]
    if address:
        want.append((host, dns.rdatatype.A, 0x8001))
    got = [(rrset.name, rrset.rdtype, rrset.rdclass) for rrset in msg.answer]
    if got != want or any(len(rrset) != 1 for rrset in msg.answer):
        problems.append("answers %r, want %r" % (got, want))
        return problems

    for rrset in msg.answer:
        if rrset.ttl != 120:
            problems.append("%s TTL %d" % (dns.rdatatype.to_text(rrset.rdtype), rrset.ttl))
    ptr, srv, txt = (in_class(rrset) for rrset in msg.answer[:3])
    if ptr.target != instance:
        problems.append("PTR target %s, want %s" % (ptr.target, instance))
    if (srv.priority, srv.weight, srv.port, srv.target) != (0, 0, i["api_port"], host):
        problems.append("SRV %s, want 0 0 %d %s" % (srv, i["api_port"], host))
    if list(txt.strings) != txt_strings:
        problems.append("TXT %r, want %r" % (list(txt.strings), txt_strings))
    if address:
        a = in_class(msg.answer[3])
        if a.address != address:
            problems.append("A %s, want %s" % (a.address, address))

    # Names are written in full: the message is exactly as long as the
    # records with every name uncompressed.
    full = 12 + len(service.to_wire()) + 10 + len(instance.to_wire())
    full += len(instance.to_wire()) + 10 + 6 + len(host.to_wire())
    full += len(instance.to_wire()) + 10 + sum(1 + len(s) for s in txt_strings)
    if address:
        full += len(host.to_wire()) + 10 + 4
    if len(wire) != full:
        problems.append("%d bytes, want %d with uncompressed names" % (len(wire), full))
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    stdin = "".join(dump_line(case[1]) + "\n" for case in CASES)
    run = subprocess.run([sys.argv[1]], input=stdin.encode(), capture_output=True, check=False)
    if run.returncode != 0:
        print("payload_dump failed (%d): %s" % (run.returncode, run.stderr.decode(errors="replace")))
        return 1
    lines = run.stdout.decode().splitlines()
    if len(lines) != len(CASES):
        print("payload_dump gave %d lines for %d identities" % (len(lines), len(CASES)))
        return 1
    failed = 0
    for (name, identity, label, address), line in zip(CASES, lines):
        beacon_hex, announcement_hex = line.split(" ")
        problems = check_beacon(identity, bytes.fromhex(beacon_hex))
        problems += check_announcement(identity, label, address, bytes.fromhex(announcement_hex))
        print("%s: %s" % ("ok" if not problems else "FAILED", name))
        for p in problems:
            print("    " + p)
        failed += bool(problems)
    print("%d of %d identities read back as built (dnspython %s)"
          % (len(CASES) - failed, len(CASES), dns.version.version))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
