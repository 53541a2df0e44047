#!/usr/bin/python3
"""Bulk work on many network namespaces in one process, for scripts/lib/netns.sh.

    netns_tool.py setup NS...   in each: IPv6 off (all and default) and lo up
    netns_tool.py pids NS...    "NS PID" for every process in those namespaces

A farm has hundreds of namespaces; one "ip netns exec" or "ip netns pids" per
namespace costs a process each, this costs one in all. Exit status 1 when a
namespace cannot be entered or set up.
"""

import ctypes
import fcntl
import os
import socket
import struct
import sys

CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1

libc = ctypes.CDLL("libc.so.6", use_errno=True)


def enter(ns):
    fd = os.open("/run/netns/" + ns, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "%s: %s" % (ns, os.strerror(err)))
    finally:
        os.close(fd)


def setup(names):
    status = 0
    for ns in names:
        try:
            enter(ns)
            # /proc/sys/net shows the namespace of the process that opens it.
            for key in ("all", "default"):
                try:
                    with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % key, "w") as f:
                        f.write("1")
                except OSError:
                    pass  # no IPv6 in this kernel
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                req = struct.pack("16sH14x", b"lo", 0)
                flags = struct.unpack("16sH14x", fcntl.ioctl(s.fileno(), SIOCGIFFLAGS, req))[1]
                fcntl.ioctl(s.fileno(), SIOCSIFFLAGS, struct.pack("16sH14x", b"lo", flags | IFF_UP))
        except OSError as e:
            print("netns_tool: %s" % e, file=sys.stderr)
            status = 1
    return status


def pids(names):
    wanted = {}
    for ns in names:
        try:
            st = os.stat("/run/netns/" + ns)
            wanted[(st.st_dev, st.st_ino)] = ns
        except OSError:
            pass
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            st = os.stat("/proc/%s/ns/net" % entry)
        except OSError:
            continue
        ns = wanted.get((st.st_dev, st.st_ino))
        if ns:
            print(ns, entry)
    return 0


def main():
    if len(sys.argv) < 2 or sys.argv[1] not in ("setup", "pids"):
        print(__doc__, file=sys.stderr)
        return 2
    return (setup if sys.argv[1] == "setup" else pids)(sys.argv[2:])


if __name__ == "__main__":
    sys.exit(main())
