"""A service's page from prometheus-cpp's Exposer: the service's own series and
zel's beside them, each of zel's with its type, and promtool check metrics
passes it without a remark.

Usage: service_page.py SERVICE PROMTOOL

Exit code 77 means skipped (promtool not installed), after every other check.
"""

import os
import re
import signal
import subprocess
import sys
import urllib.request

SKIPPED = 77
GUARD_S = 30  # hang guard only
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')

# zel's series of a calibrated provider, and their types; the last round's
# time comes with the first round after the start.
ZEL = {
    "zel_provider_info": "gauge", "zel_calibrated": "gauge", "zel_tolerance_seconds": "gauge",
    "zel_drift_seconds": "gauge", "zel_drift_accuracy_seconds": "gauge",
    "zel_frequency_hertz": "gauge", "zel_rate_offset_ratio": "gauge",
    "zel_last_sync_timestamp_seconds": "gauge",
    "zel_sync_points_total": "counter", "zel_rounds_total": "counter",
    "zel_failed_rounds_total": "counter", "zel_clock_steps_total": "counter",
}
OWN = {'service_requests_total{path="/orders"}': 3.0, "service_queue_length": 2.0}
# The bound's state sets, which the service asked for: gauges of one sample a
# state, one of them 1 (the half-width and age come where there are).
BOUND = {"zel_time_bound_status": ["unknown", "synchronised", "holdover", "disrupted", "assumed"],
         "zel_time_bound_source": ["none", "chrony", "adjtimex", "vmclock", "assumed"]}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def start(service, *args):
    process = subprocess.Popen([service, "--settings", "precise"] + list(args),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    match = re.match(r"listening on (\S+):(\d+)$", line.strip())
    return process, (int(match.group(2)) if match else None), line


def stop(process):
    process.send_signal(signal.SIGTERM)
    try:
        return process.wait(GUARD_S)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        return None


def check_page(text):
    types = dict(re.findall(r"^# TYPE (\S+) (\S+)$", text, re.MULTILINE))
    samples = {}
    for line in text.splitlines():
        match = SAMPLE.match(line)
        if match:
            key = match.group(1) + ("{%s}" % match.group(2) if match.group(2) else "")
            samples[key] = float(match.group(3))
    names = {key.split("{")[0] for key in samples}
    for name, kind in ZEL.items():
        check(name in names, "%s is not served:\n%s" % (name, text))
        check(types.get(name) == kind, "%s is typed %s, not %s" % (name, types.get(name), kind))
    check(samples.get("zel_calibrated") == 1.0, "zel is not calibrated:\n%s" % text)
    check(any(k.startswith("zel_provider_info{") and 'source="precise_time"' in k
              for k in samples), "zel_provider_info does not say precise_time:\n%s" % text)
    for name, states in BOUND.items():
        check(types.get(name) == "gauge", "%s is typed %s" % (name, types.get(name)))
        values = [samples.get('%s{%s="%s"}' % (name, name, state)) for state in states]
        check(sorted(values, key=str) == [0.0] * (len(states) - 1) + [1.0],
              "%s: %s\n%s" % (name, values, text))
    for key, value in OWN.items():
        check(samples.get(key) == value, "the service's own %s is not %s:\n%s" % (key, value, text))


def main(argv):
    service, promtool = argv[1], argv[2]
    process, port, said = start(service)
    try:
        check(port, "the service said %r" % said)
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=GUARD_S) as r:
            check(r.status == 200, "status %d" % r.status)
            text = r.read().decode()
        check_page(text)

        # A port that is taken is an error, not a second listener.
        second, second_port, second_said = start(service, "--listen", "127.0.0.1:%d" % port)
        code = second.wait(GUARD_S)
        error = second.stderr.read()
        check(code == 1 and second_port is None and "cannot listen" in error,
              "a second service on the port: exit %s, said %r %r" % (code, second_said, error))
    finally:
        code = stop(process)
    check(code == 0, "SIGTERM: exit %s, %s" % (code, process.stderr.read()))

    if not os.access(promtool, os.X_OK):
        print("promtool not installed: the page is not linted")
        return SKIPPED
    lint = subprocess.run([promtool, "check", "metrics"], input=text.encode(),
                          capture_output=True, timeout=GUARD_S)
    check(lint.returncode == 0 and not lint.stdout and not lint.stderr,
          "promtool check metrics: %s%s" % (lint.stdout.decode(), lint.stderr.decode()))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except Failure as failure:
        print("FAILED: %s" % failure)
        sys.exit(1)
