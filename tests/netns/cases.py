"""What the namespace test scripts share: a failed check, waiting for a
state, and running the cases named on the command line."""

import os
import shutil
import signal
import sys
import time
import traceback

SKIP = 77


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, timeout, step=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def cannot_run(who):
    """None when the cases can run here; else their exit status, the reason
    printed. As root they must run: a missing tool is a failure, not a skip."""
    if os.geteuid() != 0:
        print(f"SKIPPED: {who} need root (network, mount and pid namespaces)")
        return SKIP
    missing = [tool for tool in ("ip", "unshare", "mount") if not shutil.which(tool)]
    if missing:
        print(f"FAILED: missing tools: {' '.join(missing)}")
        return 1
    return None


def run_cases(cases, names, ctx):
    """Each named case of `cases` with `ctx`, one PASS, FAIL or ERROR line
    each: 0 when all pass, else 1. A terminated run still tears down what
    its case built (SystemExit unwinds the case's contexts)."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    failed = 0
    for name in names:
        started = time.monotonic()
        try:
            cases[name](ctx)
            print(f"PASS {name} ({time.monotonic() - started:.1f}s)", flush=True)
        except Failure as e:
            failed += 1
            print(f"FAIL {name}: {e}", flush=True)
        except Exception:
            failed += 1
            print(f"ERROR {name}:\n{traceback.format_exc()}", flush=True)
    return 1 if failed else 0
