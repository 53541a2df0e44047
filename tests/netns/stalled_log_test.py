#!/usr/bin/python3
"""The daemon on a namespaced board (see board_test.py) with a standard
output that nobody reads: bursts keep their schedule, requests are answered,
and the lines that could not be written are counted on standard error once
the output flows again.

    stalled_log_test.py --daemon PATH [--sandbox PATH] stdout_stalled
"""

import fcntl
import os
import re
import sys
import threading
import time

import board_test
from board_test import Capture, Sandbox, check, check_answered, check_burst, identity_files, recv_replies, request

F_SETPIPE_SZ = 1031
DROPPED = re.compile(r"^dropped (\d+) log events?: output stalled$", re.M)


class StalledSandbox(Sandbox):
    """Named after this branch of tests, so its namespaces are told apart."""

    def __init__(self, sandbox_script):
        super().__init__(sandbox_script)
        self.name = f"hardfiles{os.getpid()}x{Sandbox._count}"
        self.board = f"{self.name}-board"
        self.lan = f"{self.name}-lan"


def stop_reading(daemon):
    """Leaves the daemon's standard output open with nobody reading it, and
    makes the pipe small so that it fills after a few lines."""
    daemon._stop_reader()
    os.read(daemon.stop_pipe[0], 1)
    fd = daemon.proc.stdout.fileno()
    os.set_blocking(fd, False)
    try:
        while os.read(fd, 65536):
            pass
    except BlockingIOError:
        pass
    fcntl.fcntl(fd, F_SETPIPE_SZ, 4096)
    os.set_blocking(fd, True)


def read_again(daemon):
    daemon.reader = threading.Thread(target=daemon._read, daemon=True)
    daemon.reader.start()


def burst_starts(cap):
    dgrams = cap.burst_datagrams()
    return [dgrams[i].when for i in range(0, len(dgrams) - len(dgrams) % 15, 15)], dgrams


def case_stdout_stalled(ctx):
    """Six seconds of a full, unread standard output: every request answered,
    the bursts every interval; then the output is read again and the drops
    are reported."""
    with StalledSandbox(ctx.sandbox) as sb:
        identity_files(sb)
        cap = Capture()
        try:
            d = sb.start(ctx.daemon, ["--interval-seconds", "1", "--model", "Rig Z"])
            d.wait_event("discovery burst sent", timeout=5)
            stop_reading(d)
            s = sb.lan_socket()
            # Eight requests a round from senders taken in turn, each one
            # asking about once a second: within every sender's budget.
            clients = sb.lan_clients(24)
            stalled_at = time.time()
            answered = 0
            while time.time() - stalled_at < 6:
                askers = [clients[(answered + i) % len(clients)] for i in range(8)]
                for c in askers:  # eight log lines per round, and the bursts'
                    request(c, b"anyone?")
                for c in askers:
                    # A burst holds requests for about a second.
                    replies = recv_replies(c, 2, 2.5)
                    check(len(replies) == 2, f"{len(replies)} replies to a request")
                    check(replies[0][1] == board_test.ipmac_line(), f"first reply {replies[0][1]!r}")
                    check(replies[1][1] == board_test.reporter_line("Rig Z"), f"second reply {replies[1][1]!r}")
                answered += 8
                time.sleep(0.2)
            for c in clients:
                c.close()
            check(d.alive(), f"the daemon died: status {d.proc.poll()}")

            starts, dgrams = burst_starts(cap)
            during = [t for t in starts if t > stalled_at]
            check(len(during) >= 2, f"{len(during)} bursts began in 6 s of stalled output")
            gaps = [b - a for a, b in zip(starts, starts[1:])]
            # A burst lasts about 1 s and the next is due 1 s after it ends.
            check(all(1.9 <= g <= 2.8 for g in gaps), f"bursts began {['%.2f' % g for g in gaps]} s apart")
            for i in range(0, len(dgrams) - len(dgrams) % 15, 15):
                check_burst(dgrams[i : i + 15], {"bitmain": board_test.reporter_line("Rig Z")})
            first = [int(n) for n in DROPPED.findall(d.stderr_text())]
            check(first and first[0] >= 1, f"no report of the first drop at once: {d.stderr_text()!r}")

            # Read again: new lines arrive, and the drops are reported.
            read_again(d)
            request(s, b"after")
            check_answered(s, "Rig Z")
            d.wait_event("answered IP Reporter discovery request peer=", timeout=3)
            wait = board_test.wait_until(lambda: len(DROPPED.findall(d.stderr_text())) > len(first), 3)
            reports = [int(n) for n in DROPPED.findall(d.stderr_text())]
            check(wait, f"no report of the drops after the output flowed again: {d.stderr_text()!r}")
            # Every answered request was logged or counted as dropped.
            logged = len(d.events("answered IP Reporter discovery request"))
            check(sum(reports) + logged >= answered, f"{sum(reports)} dropped + {logged} logged < {answered} answered")
            print(f"  {answered} requests answered while stalled; bursts {['%.2f' % g for g in gaps]} s apart; "
                  f"dropped lines reported: {reports}")
            s.close()
        finally:
            cap.close()


board_test.CASES["stdout_stalled"] = case_stdout_stalled

if __name__ == "__main__":
    sys.exit(board_test.main())
