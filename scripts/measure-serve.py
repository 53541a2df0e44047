#!/usr/bin/python3
"""What corvos-find --serve costs with a farm of N machines: the page's size,
the time headless Chromium takes to render it, and the finder's CPU and RSS
while P pages are open on it.

The farm is synthetic: N beacons (distinct MACs and addresses, a tenth with
corvd dead) sent to the finder's beacon port on loopback, each again every
few seconds, so the finder's table is what N boards would make of it. It
runs in a network namespace of its own (re-executing itself under
`unshare --net`), so nothing listens on the machine's own loopback.

    scripts/measure-serve.py [--find PATH] [--machines N] [--pages P] [--seconds S]

Needs root (the namespace), chromium, chromium-driver and python3-selenium.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "lib"))
import headless_chromium  # noqa: E402

PORT = 9477
BASE = f"http://127.0.0.1:{PORT}"


def beacon(i):
    ip = f"10.{(i >> 16) & 255}.{(i >> 8) & 255}.{i & 255 or 1}"
    return json.dumps({"corvd_status": "dead" if i % 10 == 3 else "alive", "firmware": "CORV_OS",
                       "hostname": f"rig-{i:04d}", "ip": ip, "mac": f"02:5E:00:00:{(i >> 8) & 255:02X}:{i & 255:02X}",
                       "model": ["Antminer S19j Pro", "Antminer S9", "Antminer L7"][i % 3], "platform": "am3-bb",
                       "service": "corvos-discovery", "ts": 1, "uptime_s": 1000 + i},
                      separators=(",", ":"), sort_keys=True).encode()


def feed(n, stop):
    """Every machine's beacon, spread over each 5 s."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    datagrams = [beacon(i + 1) for i in range(n)]
    while not stop.is_set():
        started = time.monotonic()
        for d in datagrams:
            s.sendto(d, ("127.0.0.1", 14237))
            time.sleep(4.0 / n)
        stop.wait(max(0.0, 5 - (time.monotonic() - started)))


def get(path):
    with urllib.request.urlopen(BASE + path, timeout=10) as r:
        return r.read()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        return int(next(line for line in f if line.startswith("VmRSS:")).split()[1])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--find", default=os.path.join(here, "..", "build", "dev", "src", "bin", "corvos_find",
                                                       "corvos-find"))
    parser.add_argument("--machines", type=int, default=1000)
    parser.add_argument("--pages", type=int, default=10)
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--in-namespace", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if not args.in_namespace:
        return subprocess.call(["unshare", "--net", sys.executable, os.path.abspath(__file__), "--in-namespace",
                                *sys.argv[1:]])
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    finder = subprocess.Popen([args.find, "--serve", f"127.0.0.1:{PORT}", "--no-probe", "--json",
                               "--gone-after", "600"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    stop = threading.Event()
    feeder = threading.Thread(target=feed, args=(args.machines, stop), daemon=True)
    tmp = tempfile.mkdtemp()
    driver = None
    try:
        time.sleep(0.5)
        feeder.start()
        deadline = time.monotonic() + 30
        while len(json.loads(get("/machines.json"))) < args.machines and time.monotonic() < deadline:
            time.sleep(0.5)
        sizes = {p: len(get(p)) for p in ("/", "/app.js", "/style.css", "/icon.svg", "/live.json?since=0",
                                          "/machines.json", "/machines.csv", "/targets", "/metrics")}
        print(f"machines in the finder: {len(json.loads(get('/machines.json')))}")
        print("sizes (bytes): " + ", ".join(f"{p} {n}" for p, n in sizes.items()))
        print(f"the page itself (HTML + script + style + icon): "
              f"{sum(sizes[p] for p in ('/', '/app.js', '/style.css', '/icon.svg'))} bytes")

        cpu0, t0 = cpu_seconds(finder.pid), time.monotonic()
        time.sleep(args.seconds / 2)
        print(f"finder with no page open, {args.machines} machines: CPU "
              f"{100 * (cpu_seconds(finder.pid) - cpu0) / (time.monotonic() - t0):.1f} % of a core, "
              f"RSS {rss_kib(finder.pid)} KiB")

        driver = headless_chromium.start(f"{tmp}/profile", height=900)
        count = "return document.querySelectorAll('#machines tbody tr').length"
        started = time.monotonic()
        driver.get(BASE + "/")
        while driver.execute_script(count) < args.machines:
            time.sleep(0.01)
        wall = time.monotonic() - started
        in_page = driver.execute_script("return performance.now()")
        timing = driver.execute_script("""
            const nav = performance.getEntriesByType('navigation')[0];
            const feed = performance.getEntriesByType('resource').find(e => e.name.includes('/live.json'));
            return [nav.domContentLoadedEventEnd, feed.startTime, feed.responseEnd,
                    performance.getEntriesByName('rows-shown')[0].startTime];""")
        print(f"Chromium: {args.machines} rows in the table {timing[3]:.0f} ms after navigation start (the page's "
              f"mark; DOM ready at {timing[0]:.0f} ms, the first /live.json fetched from {timing[1]:.0f} to "
              f"{timing[2]:.0f} ms); the driver saw them at {in_page:.0f} ms ({wall * 1000:.0f} ms by its own clock)")
        refresh = driver.execute_async_script("""
            const done = arguments[arguments.length - 1];
            fetch('/live.json?since=0').then(r => r.json()).then(live => {
              const t0 = performance.now();
              applyMachines(live.machines); render();
              const t1 = performance.now();
              filterBox.value = 'rig-09'; render();
              const t2 = performance.now();
              filterBox.value = ''; sortKey = 'hostname'; render();
              const t3 = performance.now();
              sortKey = 'ip'; render();
              done([t1 - t0, t2 - t1, t3 - t2]);
            });""")
        print(f"Chromium: a full refresh of {args.machines} rows {refresh[0]:.1f} ms, a filter {refresh[1]:.1f} ms, "
              f"a sort by host name {refresh[2]:.1f} ms")

        for _ in range(args.pages - 1):
            driver.switch_to.new_window("tab")
            driver.get(BASE + "/")
        time.sleep(3)
        cpu0, t0 = cpu_seconds(finder.pid), time.monotonic()
        peak = 0
        while time.monotonic() - t0 < args.seconds:
            peak = max(peak, rss_kib(finder.pid))
            time.sleep(0.5)
        cpu = cpu_seconds(finder.pid) - cpu0
        elapsed = time.monotonic() - t0
        print(f"finder with {args.pages} open pages and {args.machines} machines over {elapsed:.0f} s: "
              f"CPU {100 * cpu / elapsed:.1f} % of a core, RSS {rss_kib(finder.pid)} KiB (peak {peak} KiB)")
    finally:
        stop.set()
        if driver:
            driver.quit()
        finder.terminate()
        finder.wait(timeout=10)
        shutil.rmtree(tmp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
