#!/usr/bin/python3
"""The farm simulation (scripts/farm.sh) on a few boards: it runs, measures,
and leaves nothing behind, however it ends.

    farm_test.py --daemon PATH --farm PATH CASE

Cases:
  command      a command after --: it runs in the operator's namespace while
               every daemon listens, finds the boards in $FARM_PLAN, and its
               exit status is the farm's; nothing is left afterwards
  run          three boards; a stale farm of the same prefix (its owner gone)
               is swept at start; every board answers every probe; the figures
               are written as JSON; nothing of either farm is left
  interrupted  SIGTERM, then SIGINT, while the daemons run: the farm stops
               within seconds and leaves no namespace, process or file

Exit status 0 when the case passes, 1 when it fails, 77 when not root.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from cases import SKIP, Failure, check


def namespaces(prefix):
    """The namespaces of farms of `prefix`: the prefix, then a farm's pid."""
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return sorted(ns for ns in (line.split()[0] for line in out.splitlines() if line.strip())
                  if re.match(re.escape(prefix) + r"\d", ns))


def run_prefix(case):
    """A namespace prefix of this run alone: "ft", the case, and this
    process's pid in letters, so runs at the same time (a CI run beside a
    developer's) never count one another's farms."""
    pid, letters = os.getpid(), ""
    while pid:
        pid, digit = divmod(pid, 26)
        letters += chr(ord("a") + digit)
    return "ft" + case[:3] + letters


def leftovers(prefix, daemon):
    """Everything a farm of this prefix may leave behind."""
    left = namespaces(prefix)
    if os.path.isdir("/etc/netns"):
        left += ["/etc/netns/" + d for d in os.listdir("/etc/netns") if re.match(re.escape(prefix) + r"\d", d)]
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            # A farm's daemon writes to <workdir>/<its namespace>.log.
            if os.readlink("/proc/%s/exe" % pid) == daemon and \
                    re.match(re.escape(prefix) + r"\d", os.path.basename(os.readlink("/proc/%s/fd/1" % pid))):
                left.append("daemon process %s" % pid)
        except OSError:
            pass
    return left


def dead_pid():
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def farm_cmd(args, prefix, *extra):
    return [args.farm, "--daemon", args.daemon, "--prefix", prefix, "--interval", "7", *extra]


def case_run(args, prefix):
    stale = "%s%d-b1" % (prefix, dead_pid())
    subprocess.run(["ip", "netns", "add", stale], check=True)
    os.makedirs("/etc/netns/" + stale, exist_ok=True)
    sleeper = subprocess.Popen(["ip", "netns", "exec", stale, "sleep", "300"])
    try:
        with tempfile.TemporaryDirectory() as tmp:
            figures_path = os.path.join(tmp, "farm.json")
            run = subprocess.run(farm_cmd(args, prefix, "--boards", "3", "--seconds", "4", "--json", figures_path),
                                 capture_output=True, text=True, timeout=120)
            out = run.stdout + run.stderr
            check(run.returncode == 0, "farm exited with %d:\n%s" % (run.returncode, out))
            check(sleeper.wait(timeout=10) == -signal.SIGKILL, "the stale namespace's process was not killed")
            with open(figures_path) as f:
                figures = json.load(f)
        check(figures["boards"] == 3 and figures["daemons_died"] == 0, "figures: %s" % figures)
        for kind in ("segment", "limited"):
            probe = figures["probes"][kind]
            check(probe["probes"] >= 1, "%s: no probe: %s" % (kind, probe))
            check(probe["answered_min"] == 1.0, "%s: a board left a probe unanswered: %s\n%s" % (kind, probe, out))
            # The latencies, the CPU time and VmRSS depend on the machine and
            # its load (three boards that answer a few probes may use less
            # than one clock tick of CPU): reported, never judged.
            check(all(isinstance(probe[k], (int, float)) for k in ("latency_ms_p50", "latency_ms_p99", "latency_ms_max"))
                  and probe["latency_ms_p50"] <= probe["latency_ms_p99"] <= probe["latency_ms_max"],
                  "%s latencies: %s" % (kind, probe))
        check(figures["listener_drops"]["total"] == 0, "drops: %s" % figures["listener_drops"])
        check(figures["answered_between_boards"]["total"] == 0, "answers between boards: %s" % figures)
        for usage in ("cpu_seconds", "vm_rss_kb"):
            check(all(isinstance(v, (int, float)) for v in figures[usage].values()), "%s: %s" % (usage, figures))
        print("  latency p50/p99/max ms: %s; CPU s per board (mean/max): %.3f/%.3f; VmRSS kB (max): %d" % (
            " ".join("%s %.0f/%.0f/%.0f" % (k, figures["probes"][k]["latency_ms_p50"], figures["probes"][k]["latency_ms_p99"],
                                             figures["probes"][k]["latency_ms_max"]) for k in ("segment", "limited")),
            figures["cpu_seconds"]["mean"], figures["cpu_seconds"]["max"], figures["vm_rss_kb"]["max"]))
        for row in ("probe to 198.18.255.255", "probe to 255.255.255.255", "announcements answered between boards",
                    "datagrams dropped by listening sockets", "CPU time per board", "VmRSS per board"):
            check(row in run.stdout, "no row '%s' in the table:\n%s" % (row, run.stdout))
    finally:
        if sleeper.poll() is None:
            sleeper.kill()
            sleeper.wait()
        subprocess.run(["ip", "netns", "del", stale], stderr=subprocess.DEVNULL)
        subprocess.run(["rm", "-rf", "/etc/netns/" + stale])


def case_interrupted(args, prefix):
    for sig in (signal.SIGTERM, signal.SIGINT):
        with tempfile.TemporaryFile() as err:
            farm = subprocess.Popen(farm_cmd(args, prefix, "--boards", "3", "--seconds", "120"),
                                    stdout=subprocess.DEVNULL, stderr=err)
            try:
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and farm.poll() is None:
                    err.seek(0)
                    if b"daemons listening" in err.read():
                        break
                    time.sleep(0.1)
                err.seek(0)
                check(farm.poll() is None, "farm ended early: %s" % err.read().decode())
                check(len(namespaces(prefix)) == 5, "the farm's namespaces: %s" % namespaces(prefix))
                farm.send_signal(sig)
                status = farm.wait(timeout=20)
            finally:
                # A failed check leaves the farm running: TERM lets it clean
                # up, where KILL would leave its namespaces and daemons.
                if farm.poll() is None:
                    farm.terminate()
                    try:
                        farm.wait(timeout=20)
                    except subprocess.TimeoutExpired:
                        farm.kill()
                        farm.wait()
        check(status == 128 + sig, "%s: exit status %d" % (sig.name, status))
        check(not leftovers(prefix, args.daemon), "%s left: %s" % (sig.name, leftovers(prefix, args.daemon)))


# In the operator's namespace: a probe that every board of the plan answers,
# then an exit status of its own.
OPERATOR_COMMAND = r"""
import os, socket, sys
boards = [line.split() for line in open(os.environ["FARM_PLAN"]) if line.strip()]
assert os.stat("/proc/self/ns/net").st_ino == os.stat("/run/netns/" + os.environ["FARM_OPERATOR"]).st_ino
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.settimeout(3)
s.sendto(b"who is there?", ("198.18.255.255", 14235))
heard = set()
try:
    while len(heard) < len(boards):
        heard.add(s.recvfrom(2048)[1][0])
except socket.timeout:
    pass
print(" ".join(sorted(b[1] + "/" + b[3] for b in boards if b[1] in heard)))
sys.exit(3)
"""


def case_command(args, prefix):
    run = subprocess.run(farm_cmd(args, prefix, "--boards", "2", "--", sys.executable, "-c", OPERATOR_COMMAND),
                         capture_output=True, text=True, timeout=120)
    check(run.returncode == 3, "farm exited with %d:\n%s%s" % (run.returncode, run.stdout, run.stderr))
    check(run.stdout.split() == ["198.18.0.10/board-0001", "198.18.0.11/board-0002"],
          "the command heard: %r\n%s" % (run.stdout, run.stderr))


CASES = {"run": case_run, "interrupted": case_interrupted, "command": case_command}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--daemon", required=True)
    p.add_argument("--farm", required=True)
    p.add_argument("case", choices=sorted(CASES))
    args = p.parse_args()
    args.daemon = os.path.realpath(args.daemon)
    if os.geteuid() != 0:
        print("skipped: the farm needs root for network namespaces")
        return SKIP
    prefix = run_prefix(args.case)
    try:
        CASES[args.case](args, prefix)
        left = leftovers(prefix, args.daemon)
        check(not left, "left behind: %s" % left)
    except Failure as e:
        print("FAILED: %s" % e)
        return 1
    print("passed: %s" % args.case)
    return 0


if __name__ == "__main__":
    sys.exit(main())
