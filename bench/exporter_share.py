#!/usr/bin/env python3
"""The processor share of zel_exporter's tuner thread and of the whole
process, scraped every second and not scraped, for each named setting, all
at once over the same SECONDS (default 60):

  bench/exporter_share.py build/release/samples/zel_exporter/zel_exporter [SECONDS]

Prints a table; the shares are of one core, from /proc/PID/task/TID/schedstat
(or stat). A whole process's schedstat is its main thread's alone, so the
whole exporter is the sum over its threads.
"""

import http.client
import os
import re
import subprocess
import sys
import threading
import time

SETTINGS = ["default", "precise", "continuous-ticks"]
TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(stat_path):
    """Processor time so far: schedstat's nanoseconds where the kernel keeps
    them, else stat's clock ticks (10 ms)."""
    try:
        with open(stat_path.replace("/stat", "/schedstat")) as f:
            return int(f.read().split()[0]) / 1e9
    except OSError:
        pass
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def process_seconds(pid):
    return sum(cpu_seconds("/proc/%d/task/%s/stat" % (pid, tid))
               for tid in os.listdir("/proc/%d/task" % pid))


def tuner_stat(pid):
    # The thread names itself once it runs, which may be after the start.
    for _ in range(100):
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() == "zel tuner":
                    return "/proc/%d/task/%s/stat" % (pid, tid)
        time.sleep(0.01)
    raise SystemExit("no zel tuner thread in %d" % pid)


def scrape_every_second(port, stop, counts, key):
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    accept = {"Accept": "application/openmetrics-text;version=1.0.0,text/plain;q=0.5"}
    next_at = time.monotonic()
    while not stop.is_set():
        connection.request("GET", "/metrics", headers=accept)
        response = connection.getresponse()
        response.read()
        if response.status == 200:
            counts[key] = counts.get(key, 0) + 1
        next_at += 1.0
        stop.wait(max(0.0, next_at - time.monotonic()))
    connection.close()


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    exporter = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
    runs = []
    try:
        for settings in SETTINGS:
            for scraped in (False, True):
                process = subprocess.Popen(
                    [exporter, "--settings", settings, "--listen", "127.0.0.1:0"],
                    stdout=subprocess.PIPE)
                run = {"settings": settings, "scraped": scraped, "process": process,
                       "whole": process.pid}
                runs.append(run)  # ended below, whatever happens next
                run["port"] = int(re.match(rb"listening on 127\.0\.0\.1:(\d+)",
                                           process.stdout.readline()).group(1))
                run["tuner"] = tuner_stat(process.pid)
        time.sleep(2)  # past the start's calibration
        stop = threading.Event()
        counts = {}
        scrapers = [threading.Thread(target=scrape_every_second,
                                     args=(r["port"], stop, counts, i))
                    for i, r in enumerate(runs) if r["scraped"]]
        for r in runs:
            r["before"] = (cpu_seconds(r["tuner"]), process_seconds(r["whole"]))
        began = time.monotonic()
        for s in scrapers:
            s.start()
        time.sleep(seconds)
        for r in runs:
            r["after"] = (cpu_seconds(r["tuner"]), process_seconds(r["whole"]))
        elapsed = time.monotonic() - began
        stop.set()
        for s in scrapers:
            s.join()
    finally:
        for r in runs:
            r["process"].terminate()
            r["process"].wait()

    print("%.0f s, all six at once; the share of one core" % elapsed)
    print()
    print("| settings | scraped every second | scrapes | tuner thread | whole exporter |")
    print("|---|---|---|---|---|")
    for i, r in enumerate(runs):
        tuner = (r["after"][0] - r["before"][0]) / elapsed * 100
        whole = (r["after"][1] - r["before"][1]) / elapsed * 100
        print("| %s | %s | %d | %.3f %% | %.3f %% |" % (
            r["settings"], "yes" if r["scraped"] else "no", counts.get(i, 0), tuner, whole))
    return 0


if __name__ == "__main__":
    sys.exit(main())
