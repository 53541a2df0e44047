#!/usr/bin/python3
"""Bulk work on many network namespaces in one process, for scripts/lib/netns.sh.

    netns_tool.py setup NS...   in each: IPv6 off (all and default) and lo up
    netns_tool.py pids NS...    "NS PID" for every process in those namespaces

A farm has hundreds of namespaces; one "ip netns exec" or "ip netns pids" per
namespace costs a process each, this costs one in all. Exit status 1 when a
namespace cannot be entered or set up.

Python callers import it for the functions of netns.sh:

    netns_tool.run(netns_tool.call("netns_create", "a", "b"),
                   netns_tool.call("netns_batch", "a", stdin=["link set lo up"]))
"""

import ctypes
import fcntl
import os
import shlex
import socket
import struct
import subprocess
import sys

CLONE_NEWNET = 0x40000000
SIOCGIFFLAGS = 0x8913
SIOCSIFFLAGS = 0x8914
IFF_UP = 0x1

libc = ctypes.CDLL("libc.so.6", use_errno=True)
NETNS_SH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "netns.sh")


def call(function, *args, stdin=None):
    """One call of a function of netns.sh, for run(); `stdin`, lines of text,
    is its standard input (the ip commands of netns_batch)."""
    words = " ".join(shlex.quote(str(w)) for w in (function, *args))
    if stdin is None:
        return words + " || exit"
    return words + " <<'NETNS_END' || exit\n" + "".join(line + "\n" for line in stdin) + "NETNS_END"


def run(*calls, check=True):
    """The calls in one bash process with netns.sh sourced, in order, up to
    the first that fails (CalledProcessError when `check`)."""
    script = 'source "$0" || exit\n' + "\n".join(calls) + "\n"
    return subprocess.run(["bash", "-c", script, NETNS_SH], check=check, stdout=subprocess.DEVNULL)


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
