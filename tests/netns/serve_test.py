#!/usr/bin/python3
"""End-to-end tests of corvos-find --serve against real daemons on one
segment (find_test.py's segment: a bridge, an operator namespace and boards
built by board_sandbox.sh), in a real browser (Debian's chromium, driven by
chromedriver through python3-selenium) and a real Prometheus (Debian's
prometheus).

The test process moves itself into the operator namespace for a case, so the
finder, the browser and Prometheus it starts there reach each other on that
namespace's loopback, and nothing listens on the machine's own.

    serve_test.py --find PATH --daemon PATH [--sandbox PATH] [--screenshot PNG] CASE...

Exit status 0 when every case passes, 1 when one fails, 77 when the cases
cannot run here (not root, or a package missing that cannot be installed).
"""

import contextlib
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "lib"))
sys.path.insert(0, HERE)
import find_test  # noqa: E402
import headless_chromium  # noqa: E402
from cases import check, wait_until  # noqa: E402

PREFIX = "srvfarm"
PORT = 9477
BASE = f"http://127.0.0.1:{PORT}"
CLONE_NEWNET = 0x40000000
HOSTILE_NAMES = ["<img src=x onerror=alert(1)>", "</script><script>alert(2)</script>"]

class Segment(find_test.Segment):
    def __init__(self, ctx):
        super().__init__(ctx)
        self.prefix = f"{PREFIX}{os.getpid()}"
        self.sw = f"{self.prefix}-sw"
        self.op = f"{self.prefix}-op"


@contextlib.contextmanager
def inside(ns):
    """This process (and what it starts) in network namespace `ns`, then back."""
    libc = ctypes.CDLL(None, use_errno=True)
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    there = os.open(f"/run/netns/{ns}", os.O_RDONLY)
    try:
        check(libc.setns(there, CLONE_NEWNET) == 0, f"setns: errno {ctypes.get_errno()}")
        yield
    finally:
        libc.setns(home, CLONE_NEWNET)
        os.close(there)
        os.close(home)


class Finder:
    """corvos-find --serve on the operator namespace's loopback."""

    def __init__(self, seg, *args):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([seg.find, "--serve", f"127.0.0.1:{PORT}", "--json", "--interval", "1", *args],
                                     stdout=subprocess.DEVNULL, stderr=self.err, env=env)
        seg.helpers.append(self.proc)
        check(wait_until(lambda: self.get("/metrics", quiet=True), 10), "the finder does not serve")

    def get(self, path, quiet=False):
        try:
            with urllib.request.urlopen(BASE + path, timeout=5) as r:
                return r.read().decode()
        except (OSError, urllib.error.URLError):
            if quiet:
                return None
            raise

    def machines(self):
        return json.loads(self.get("/machines.json"))

    def fds(self):
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def rss_kib(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        rc = self.proc.wait(timeout=10)
        self.err.seek(0)
        return rc, self.err.read().decode("utf-8", "replace")


def wait_machines(finder, want, timeout):
    """Until the finder lists every MAC of `want` with its host name."""
    def listed():
        got = {m["mac"]: m for m in finder.machines()}
        return all(mac in got and got[mac]["hostname"] is not None for mac in want) and got

    got = wait_until(listed, timeout, step=0.2)
    check(got, f"the finder did not list {sorted(want)} in {timeout}s: {finder.get('/machines.json')}")
    return got


# ---------------------------------------------------------------------------
# The browser


def browser(tmp):
    return headless_chromium.start(f"{tmp}/profile", console_log=True)


ROWS_JS = """
return Array.from(document.querySelectorAll('#machines tbody tr')).map(tr => ({
  cells: Array.from(tr.cells).map(td => td.textContent),
  link: tr.cells[0].querySelector('a') ? tr.cells[0].querySelector('a').getAttribute('href') : null,
  classes: tr.className}));
"""


def page_rows(driver):
    return {r["cells"][1]: r for r in driver.execute_script(ROWS_JS)}


def case_page(ctx):
    """The page lists every board, a board started later appears without a
    reload, a button press (and no periodic burst) lights its row and the
    event list, a dead corvd stands out, and hostile host names are only
    text."""
    with Segment(ctx) as seg:
        wanted = [("192.0.2.11", "02:F1:00:00:01:11", "s19jpro", "rig-11", True),
                 ("192.0.2.12", "02:F1:00:00:01:12", "Antminer L7", "rig-12", False),
                 ("192.0.2.13", "02:F1:00:00:01:13", "Antminer S19", HOSTILE_NAMES[0], True),
                 ("192.0.2.14", "02:F1:00:00:01:14", "Antminer S19", HOSTILE_NAMES[1], True)]
        # The finder runs before the boards start. The pressed board bursts
        # every ~5 s (4 s and the burst's own second), so that the finder
        # learns its cadence; the others only at their start.
        boards = [(seg.board(address, mac, model, host), corvd) for address, mac, model, host, corvd in wanted]
        pressed = seg.boards[0]
        pressed.write("gpio/gpio17/value", "1\n")
        with inside(seg.op), tempfile.TemporaryDirectory() as tmp:
            finder = Finder(seg)
            bursts = seg.helper(find_test.BURST_LISTENER)
            check(bursts.stdout.readline().strip() == b"ready", "the burst listener did not start")
            starts = []
            threading.Thread(target=lambda: [starts.append(line.decode().split()) for line in bursts.stdout],
                             daemon=True).start()
            for b, corvd in boards:
                interval = ["--interval-seconds", "4", "--button-gpio", "17"] if b is pressed else \
                    ["--interval-seconds", "600"]
                b.start(interval, corvd=corvd)
            for b, _ in boards:
                b.wait_listening()
            wait_machines(finder, [s[1] for s in wanted], 30)
            # The beacon's host name wins over the daemon's mDNS label,
            # which is made from it with the markup left out.
            got = wait_until(lambda: set(HOSTILE_NAMES) <= {m["hostname"] for m in finder.machines()}, 30, step=0.2)
            check(got, f"the hostile names did not reach the finder as they are: {finder.get('/machines.json')}")
            driver = browser(tmp)
            try:
                driver.get(BASE + "/")
                rows = wait_until(lambda: len(page_rows(driver)) == 4 and page_rows(driver), 20, step=0.1)
                check(rows, f"the page shows {len(page_rows(driver))} rows, not 4")
                for address, mac, model, host, corvd in wanted:
                    r = rows[mac]
                    check(r["cells"][0] == address and r["link"] == f"http://{address}/", f"{mac}: address {r}")
                    check(r["cells"][3] == host, f"{mac}: host name shown as {r['cells'][3]!r}, want {host!r}")
                    check(("dead" in r["classes"]) == (not corvd), f"{mac}: classes {r['classes']!r}")
                    check(r["cells"][7] == "8080", f"{mac}: API port cell {r['cells'][7]!r}")
                injected = driver.execute_script(
                    "return [document.images.length, document.scripts.length, typeof window.alert]")
                check(injected == [0, 1, "function"], f"markup from a host name ran: images, scripts = {injected}")

                later = seg.board("192.0.2.15", "02:F1:00:00:01:15", "Antminer S9", "late-comer")
                later.start(["--interval-seconds", "600"]).wait_listening()
                check(wait_until(lambda: later.mac in page_rows(driver), 30, step=0.2),
                      "a board started while the page was open did not appear")

                def presses():
                    return driver.execute_script(
                        "return Array.from(document.querySelectorAll('#events li.press')).map(li => li.textContent)")

                def mine():
                    return [float(t) for t, ip in list(starts) if ip == pressed.address]

                # Enough of the pressed board's bursts for its cadence to be
                # learnt (three) and judged; the page has shown what their
                # judgement said. The press comes half a period after one.
                check(wait_until(lambda: len(mine()) >= 4, 60), f"the pressed board burst {len(mine())} times")
                seen = len(mine())
                check(wait_until(lambda: len(mine()) > seen, 15), "the pressed board's bursts stopped")
                wait_until(lambda: time.monotonic() >= mine()[-1] + 2.5, 10)
                check(not presses() and "pressed" not in page_rows(driver)[pressed.mac]["classes"],
                      f"lit before the press: {presses()}, {page_rows(driver)[pressed.mac]}")
                pressed.write("gpio/gpio17/value", "0\n")
                check(wait_until(lambda: presses(), 20, step=0.1), "the button press is not in the event list")
                check(len(presses()) == 1 and presses()[0].endswith("rig-11: button pressed (192.0.2.11, "
                                                                    "02:F1:00:00:01:11)"),
                      f"the event list's presses: {presses()}")
                check("pressed" in page_rows(driver)[pressed.mac]["classes"], "the button press did not light its row")

                # Filter and sort as an operator would.
                box = driver.find_element("id", "filter")
                box.send_keys("rig-1")
                check(wait_until(lambda: sorted(page_rows(driver)) == [pressed.mac, seg.boards[1].mac], 10, 0.1),
                      f"filter: {sorted(page_rows(driver))}")
                box.clear()
                box.send_keys(" ")
                driver.find_element("css selector", "th[data-key=model]").click()
                models = [r["cells"][2] for r in driver.execute_script(ROWS_JS)]
                check(models == sorted(models), f"not sorted by model: {models}")
                driver.find_element("css selector", "th[data-key=ip]").click()

                problems = [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]
                check(not problems, f"the browser reported: {problems}")
                if ctx.screenshot:
                    time.sleep(0.5)
                    driver.save_screenshot(ctx.screenshot)
            finally:
                driver.quit()
            rc, err = finder.stop()
            check(rc == 0, f"finder exit {rc}: {err}")


# ---------------------------------------------------------------------------
# Prometheus

PROMETHEUS_CONFIG = """
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: corvos-find
    static_configs:
      - targets: ["127.0.0.1:{port}"]
  - job_name: corvos-machines
    http_sd_configs:
      - url: http://127.0.0.1:{port}/targets
        refresh_interval: 1s
    relabel_configs:
      - source_labels: [__meta_corvos_mac]
        target_label: mac
      - source_labels: [__meta_corvos_model]
        target_label: model
      - source_labels: [__meta_corvos_hostname]
        target_label: hostname
      - source_labels: [__meta_corvos_platform]
        target_label: platform
      - source_labels: [__meta_corvos_corvd_status]
        target_label: corvd
"""


def prometheus_api(port, path):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=5) as r:
        return json.loads(r.read())


def case_prometheus(ctx):
    """A real Prometheus discovers every board through /targets, with its
    labels, and scrapes the finder's /metrics: the count of machines whose
    corvd is dead is a query away."""
    with Segment(ctx) as seg:
        wanted = [("192.0.2.21", "02:F1:00:00:02:21", "s19jpro", "prom-21", True),
                 ("192.0.2.22", "02:F1:00:00:02:22", "Antminer L7", "prom-22", False),
                 ("192.0.2.23", "02:F1:00:00:02:23", "Antminer S9", "prom-23", False)]
        for address, mac, model, host, corvd in wanted:
            seg.board(address, mac, model, host)
        with inside(seg.op), tempfile.TemporaryDirectory() as tmp:
            finder = Finder(seg)
            for b, want in zip(seg.boards, wanted):
                b.start(["--interval-seconds", "600"], corvd=want[4]).wait_listening()
            wait_machines(finder, [s[1] for s in wanted], 30)
            config = os.path.join(tmp, "prometheus.yml")
            with open(config, "w") as f:
                f.write(PROMETHEUS_CONFIG.format(port=PORT))
            with socket.socket() as s:
                s.bind(("127.0.0.1", 0))
                prom_port = s.getsockname()[1]
            log = open(os.path.join(tmp, "prometheus.log"), "w+")
            prom = subprocess.Popen([shutil.which("prometheus"), f"--config.file={config}",
                                     f"--storage.tsdb.path={tmp}/data", f"--web.listen-address=127.0.0.1:{prom_port}"],
                                    stdout=log, stderr=subprocess.STDOUT)
            seg.helpers.append(prom)

            def discovered():
                try:
                    targets = prometheus_api(prom_port, "/api/v1/targets")["data"]["activeTargets"]
                except (OSError, ValueError, KeyError):
                    return None
                boards = [t for t in targets if t["labels"].get("job") == "corvos-machines"]
                return len(boards) == len(wanted) and boards

            boards = wait_until(discovered, 60, step=0.5)
            log.seek(0)
            check(boards, f"Prometheus did not discover the {len(wanted)} boards; its log:\n{log.read()[-3000:]}")
            for address, mac, model, host, corvd in wanted:
                t = [t for t in boards if t["discoveredLabels"].get("__meta_corvos_mac") == mac]
                check(t, f"{mac} not among the targets: {boards}")
                labels = t[0]["labels"]
                check(t[0]["discoveredLabels"]["__address__"] == f"{address}:8080", f"{mac}: {t[0]}")
                check(labels["hostname"] == host and labels["corvd"] == ("alive" if corvd else "dead") and
                      labels["mac"] == mac and labels["model"] and labels["platform"], f"{mac}: labels {labels}")

            def dead_count():
                try:
                    r = prometheus_api(prom_port, "/api/v1/query?query=" +
                                       urllib.request.quote('sum(corvos_find_machines{corvd="dead"})'))
                    return r["data"]["result"] and r["data"]["result"][0]["value"][1]
                except (OSError, ValueError, KeyError):
                    return None

            count = wait_until(dead_count, 30, step=0.5)
            check(count == "2", f"dead corvd count from Prometheus: {count!r}")
            prom.send_signal(signal.SIGTERM)
            prom.wait(timeout=20)
            rc, err = finder.stop()
            check(rc == 0, f"finder exit {rc}: {err}")


# ---------------------------------------------------------------------------
# Hostile clients


def raw(request, read=True, timeout=5):
    """Sends `request` on a new connection; the status line of the answer."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        try:
            s.sendall(request)
        except OSError:
            pass  # the server may close on a refusal before reading it all
        if not read:
            return None
        data = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            pass
        return data.split(b"\r\n", 1)[0].decode("latin-1")


def case_hostile_http(ctx):
    """Oversized request lines and headers, bad methods and paths, a client
    that sends a byte a second and hundreds of idle connections: each is
    refused or cut off, the page is served to others throughout, and the
    finder holds no more connections than its limit."""
    with Segment(ctx) as seg:
        board = seg.board("192.0.2.31", "02:F1:00:00:03:31", "s19jpro", "steady")
        with inside(seg.op):
            finder = Finder(seg)
            board.start(["--interval-seconds", "600"]).wait_listening()
            wait_machines(finder, [board.mac], 30)
            base_fds = finder.fds()
            rss_before = finder.rss_kib()

            cases = [
                (b"GET /" + b"a" * 5000 + b" HTTP/1.1\r\n\r\n", "HTTP/1.1 414 URI Too Long"),
                (b"GET / HTTP/1.1\r\nX-Big: " + b"b" * 20000 + b"\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"),
                (b"GET / HTTP/1.1\r\n" + b"X-A: 1\r\n" * 100 + b"\r\n", "HTTP/1.1 431 Request Header Fields Too Large"),
                (b"POST /machines.json HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", "HTTP/1.1 405 Method Not Allowed"),
                (b"PUT / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"),
                (b"DELETE /targets HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"),
                (b"GET /../../etc/passwd HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"),
                (b"GET /nothing-here HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"),
                (b"GET http://evil/ HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"),
                (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", "HTTP/1.1 400 Bad Request"),
                (b"GET / HTTP/3.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"),
                (b"HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK"),
            ]
            for request, want in cases:
                got = raw(request)
                check(got == want, f"{request[:40]!r}...: {got!r}, want {want!r}")

            # A client that sends a byte a second is cut off, while others
            # are served.
            slow = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            trickle = b"GET / HTTP/1.1\r\nX-Slow: " + b"z" * 100
            started = time.monotonic()
            cut = False
            for i, byte in enumerate(trickle):
                try:
                    slow.sendall(bytes([byte]))
                    slow.setblocking(False)
                    if slow.recv(1) == b"":
                        cut = True
                        break
                except BlockingIOError:
                    pass
                except OSError:
                    cut = True
                    break
                finally:
                    slow.setblocking(True)
                check(finder.get("/").startswith("<!DOCTYPE html>"), "the page was not served beside a slow client")
                if time.monotonic() - started > 60:
                    break
                time.sleep(1)
            slow.close()
            check(cut, "a client sending a byte a second was never cut off")

            # Hundreds of idle connections: never more held than the limit,
            # and the page still served.
            idle = []
            for _ in range(300):
                idle.append(socket.create_connection(("127.0.0.1", PORT), timeout=5))
            check(finder.get("/").startswith("<!DOCTYPE html>"), "no page with 300 idle connections open")
            held = finder.fds() - base_fds
            check(held <= 64, f"the finder holds {held} connections")
            for s in idle:
                s.close()
            check(wait_until(lambda: finder.fds() <= base_fds + 1, 20, step=0.2),
                  f"connections left open: {finder.fds() - base_fds}")
            for _ in range(200):
                raw(b"GET /" + b"a" * 3000 + b" HTTP/1.1\r\n\r\n")
            check(finder.machines()[0]["mac"] == board.mac, "the finder lost its table")
            print(f"  finder RSS {rss_before} KiB before, {finder.rss_kib()} KiB after the hostile clients")
            rc, err = finder.stop()
            check(rc == 0, f"finder exit {rc}: {err}")


CASES = {
    "page": case_page,
    "prometheus": case_prometheus,
    "hostile_http": case_hostile_http,
}

NEEDS = {
    "page": ("chromium", "chromedriver", "selenium"),
    "prometheus": ("prometheus",),
    "hostile_http": (),
}


def missing(case):
    out = [tool for tool in NEEDS[case] if tool != "selenium" and not shutil.which(tool)]
    if "selenium" in NEEDS[case]:
        try:
            import selenium  # noqa: F401
        except ImportError:
            out.append("python3-selenium")
    return out


def main():
    return find_test.main(__doc__, CASES, "the --serve tests", PREFIX, screenshot=True, missing=missing)


if __name__ == "__main__":
    sys.exit(main())
