"""End-to-end tests of zel_exporter, its rules and its fleet picture, with
Debian's real prometheus and promtool, on loopback only.

Usage: exporter_e2e.py CASE [ARGS...]

  fleet EXPORTER PROMETHEUS PROMTOOL RULES PLOT
        three exporters (defaults without the bound, precise with it,
        continuous ticks with an assumed one) as three hosts, scraped every
        second by a Prometheus of its own; every series it stored against
        the exporters' own /metrics, the rules loaded, the exposition through
        promtool check metrics, the picture drawn
  stop EXPORTER          SIGINT and SIGTERM each stop it, exit 0, even when
                         started with them ignored
  textfile EXPORTER PROMTOOL
                         --textfile replaces its file whole, promtool reads it
  textfile-error EXPORTER
                         a file that cannot be written: the error once, exit 1
  arguments EXPORTER     bad arguments give the usage and exit 2, --help and
                         -h give it on standard output and exit 0
  unit SYSTEMD_ANALYZE CMAKE BUILD UNIT EXPORTER
                         the systemd unit of the build tree and the one
                         installed pass systemd-analyze verify, each running
                         its own exporter
  port-taken EXPORTER    an address in use gives the error and exit 1, also
                         where another exporter listens
  methods EXPORTER       GET and HEAD answered, other methods 405, requests
                         that are not HTTP/1 refused
  slow-clients EXPORTER  clients that send a byte now and then, or nothing,
                         hold up no scrape, and are dropped in the end
  connection-limit EXPORTER
                         more idle connections than the limit: the oldest go,
                         the scrape is answered
  tickwatch-plot PLOT    several hosts' tickwatch files merged on one sheet
  plot-gaps PLOT         a fixed sheet, from a stand-in Prometheus and tickwatch
                         files: an exporter that was down, a bound without an
                         interval for a minute and two runs of one computer
                         leave holes in their lines, not lines across; the
                         bound's panel on a log scale, only where a host has one
  rules PROMTOOL RULES TESTS
                         every alert has a summary, a description and an
                         action, and a test; promtool checks the rules and
                         runs their tests

Exit code 77 means skipped (a tool not installed).
"""

import contextlib
import json
import math
import os
import re
import resource
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

SKIPPED = 77
GUARD_S = 30  # hang guard only
OPENMETRICS_ACCEPT = ("application/openmetrics-text;version=1.0.0,application/openmetrics-text;"
                      "version=0.0.1;q=0.75,text/plain;version=0.0.4;q=0.5,*/*;q=0.1")
OPENMETRICS_TYPE = "application/openmetrics-text; version=1.0.0; charset=utf-8"
TEXT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')

# What each host's settings make of the provider, and of its bound: none
# asked for, whatever this machine's daemon gives, or one assumed where the
# machine has no source (2 ms, with zel's own error against the system clock
# added: its drift, how well that was measured, and a tolerance of 1 us).
ASSUMED_BOUND_S = 0.002
HOSTS = [
    {"instance": "host-default", "settings": "default", "tolerance": 50e-6,
     "extra": ["--no-bound"], "bound": None,
     "info": {"source": "tick_edges", "mode": "stepping", "fitted_rate": "false", "role": "own"}},
    {"instance": "host-precise", "settings": "precise", "tolerance": 200e-9, "extra": [],
     "bound": "any",
     "info": {"source": "precise_time", "mode": "continuous", "fitted_rate": "true", "role": "own"}},
    {"instance": "host-continuous-ticks", "settings": "continuous-ticks", "tolerance": 1e-6,
     "extra": ["--assumed-bound", repr(ASSUMED_BOUND_S)], "bound": "assumed",
     "info": {"source": "tick_edges", "mode": "continuous", "fitted_rate": "true", "role": "own"}},
]
BOUND_STATUSES = ["unknown", "synchronised", "holdover", "disrupted", "assumed"]
BOUND_SOURCES = ["none", "chrony", "adjtimex", "vmclock", "assumed"]
# The bound's series, each state of a state set keyed as parse_exposition has it.
BOUND_STATE_SETS = (["zel_time_bound_status{%s}" % state for state in BOUND_STATUSES] +
                    ["zel_time_bound_source{%s}" % source for source in BOUND_SOURCES])
COUNTERS = ["zel_sync_points_total", "zel_rounds_total", "zel_failed_rounds_total",
            "zel_clock_steps_total"]
TIMESTAMPS = ["zel_last_sync_timestamp_seconds", "zel_last_round_timestamp_seconds"]
ALWAYS = ["zel_provider_info", "zel_calibrated", "zel_tolerance_seconds", "zel_drift_seconds",
          "zel_drift_accuracy_seconds", "zel_frequency_hertz", "zel_rate_offset_ratio"] + COUNTERS


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sample_key(name, labels):
    """A sample's name, and a state set's state (the label named as its family)."""
    return "%s{%s}" % (name, labels[name]) if name in labels else name


def parse_exposition(text):
    """{name: (labels, value)} of an exposition's samples (one a name here, but
    one a state of a state set, as name{state})."""
    samples = {}
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        match = SAMPLE.match(line)
        check(match, "not a sample line: %r" % line)
        name, labels, value = match.groups()
        labels = dict(LABEL.findall(labels or ""))
        key = sample_key(name, labels)
        check(key not in samples, "%s twice" % key)
        samples[key] = (labels, float(value))
    return samples


def check_lint(promtool, text, what):
    """promtool check metrics passes the exposition without a remark."""
    lint = subprocess.run([promtool, "check", "metrics"], input=text.encode(),
                          capture_output=True, timeout=GUARD_S)
    check(lint.returncode == 0 and not lint.stdout.strip() and not lint.stderr.strip(),
          "%s: promtool check metrics: %s%s" % (what, lint.stdout.decode(), lint.stderr.decode()))


def check_png(path, what):
    with open(path, "rb") as picture:
        check(picture.read(8) == b"\x89PNG\r\n\x1a\n", "%s wrote no PNG" % what)


def fetch(url, accept=None):
    request = urllib.request.Request(url, headers={"Accept": accept} if accept else {})
    with urllib.request.urlopen(request, timeout=10) as response:
        return response.headers.get("Content-Type"), response.read().decode("utf-8")


class Processes:
    """Every process a case starts, ended however the case ends."""

    def __init__(self):
        self.started = []

    def start(self, command, **kwargs):
        process = subprocess.Popen(command, **kwargs)
        self.started.append(process)
        return process

    def end_all(self):
        for process in self.started:
            if process.poll() is None:
                process.terminate()
        deadline = time.monotonic() + 10
        for process in self.started:
            try:
                process.wait(max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


@contextlib.contextmanager
def scratch(prefix):
    """A case's processes and temporary folder, both gone when it ends."""
    processes = Processes()
    work = tempfile.mkdtemp(prefix=prefix)
    try:
        yield processes, work
    finally:
        processes.end_all()
        shutil.rmtree(work, ignore_errors=True)


def start_exporter(processes, exporter, settings, *extra):
    process = processes.start([exporter, "--settings", settings, "--listen", "127.0.0.1:0"] +
                              list(extra), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = process.stdout.readline().decode()
    match = re.match(r"listening on (127\.0\.0\.1:\d+)\n$", line)
    check(match, "%s: no address on standard output: %r, %r" %
          (settings, line, process.stderr.read().decode() if process.poll() is not None else ""))
    return match.group(1)


def prometheus_query(base, query):
    url = "%s/api/v1/query?%s" % (base, urllib.parse.urlencode({"query": query}))
    with urllib.request.urlopen(url, timeout=10) as response:
        answer = json.load(response)
    check(answer["status"] == "success", "%s: %s" % (query, answer))
    return answer["data"]["result"]


def prometheus_api(base, path):
    with urllib.request.urlopen(base + path, timeout=10) as response:
        answer = json.load(response)
    check(answer["status"] == "success", "%s: %s" % (path, answer))
    return answer["data"]


def start_prometheus(processes, prometheus, work, targets, rules):
    config = os.path.join(work, "prometheus.yml")
    with open(config, "w") as out:
        out.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n")
        out.write("rule_files:\n  - %s\n" % json.dumps(os.path.abspath(rules)))
        out.write("scrape_configs:\n  - job_name: zel\n    static_configs:\n")
        for address, instance in targets:
            out.write("      - targets: [%s]\n        labels: {instance: %s}\n" %
                      (json.dumps(address), json.dumps(instance)))
    for _ in range(3):  # the free port may be taken before Prometheus takes it
        port = free_port()
        log = open(os.path.join(work, "prometheus.log"), "w")
        process = processes.start(
            [prometheus, "--config.file=" + config, "--storage.tsdb.path=" + work + "/data",
             "--web.listen-address=127.0.0.1:%d" % port], cwd=work, stdout=log, stderr=log)
        base = "http://127.0.0.1:%d" % port
        deadline = time.monotonic() + GUARD_S
        while time.monotonic() < deadline and process.poll() is None:
            try:
                with urllib.request.urlopen(base + "/-/ready", timeout=2) as response:
                    if response.status == 200:
                        return base
            except OSError:
                time.sleep(0.2)
        process.kill()
        process.wait()
    with open(os.path.join(work, "prometheus.log")) as log:
        raise Failure("prometheus did not start:\n" + log.read()[-2000:])


def by_instance(results):
    table = {}
    for result in results:
        metric = result["metric"]
        name = metric.pop("__name__")
        instance = metric.pop("instance")
        metric.pop("job", None)
        table.setdefault(instance, {})[sample_key(name, metric)] = (metric,
                                                                     float(result["value"][1]))
    return table


def check_bound(name, expected, samples):
    """The bound's series of one host's page: none where it was not asked
    for; else every state of both state sets, one of each true, the
    half-width where the status holds."""
    bound = {k: v for k, v in samples.items() if k.startswith("zel_time_bound")}
    if expected is None:
        check(not bound, "%s: the bound not asked for, yet %s" % (name, sorted(bound)))
        return
    check(set(BOUND_STATE_SETS) <= set(bound),
          "%s: the bound's states: %s" % (name, sorted(bound)))
    for family, states in (("zel_time_bound_status", BOUND_STATUSES),
                           ("zel_time_bound_source", BOUND_SOURCES)):
        values = [bound["%s{%s}" % (family, state)][1] for state in states]
        check(sorted(values) == [0] * (len(states) - 1) + [1],
              "%s: %s %s" % (name, family, values))
    status = next(s for s in BOUND_STATUSES if bound["zel_time_bound_status{%s}" % s][1] == 1)
    holds = status in ("synchronised", "holdover", "assumed")
    check(("zel_time_bound_seconds" in bound) == holds,
          "%s: %s, with zel_time_bound_seconds %s" % (name, status,
                                                      bound.get("zel_time_bound_seconds")))
    if holds:
        check(0 < bound["zel_time_bound_seconds"][1] < 1e4, "%s: bound %s" % (
            name, bound["zel_time_bound_seconds"]))
    if expected == "assumed":
        check(status == "assumed" and bound["zel_time_bound_source{assumed}"][1] == 1 and
              ASSUMED_BOUND_S <= bound["zel_time_bound_seconds"][1] < ASSUMED_BOUND_S + 1e-3,
              "%s: %s, bound %s" % (name, status, bound.get("zel_time_bound_seconds")))


def case_fleet(exporter, prometheus, promtool, rules, plot):
    if not (os.access(prometheus, os.X_OK) and os.access(promtool, os.X_OK)):
        print("prometheus or promtool not installed")
        return SKIPPED
    began = time.time()
    with scratch("zel_fleet.") as (processes, work):
        for host in HOSTS:
            host["address"] = start_exporter(processes, exporter, host["settings"], *host["extra"])
        base = start_prometheus(processes, prometheus, work,
                                [(h["address"], h["instance"]) for h in HOSTS], rules)

        # At least two scrapes of each host.
        deadline = time.monotonic() + GUARD_S
        while True:
            counts = {r["metric"]["instance"]: float(r["value"][1]) for r in
                      prometheus_query(base, 'count_over_time(zel_calibrated{job="zel"}[5m])')}
            if len(counts) == len(HOSTS) and min(counts.values()) >= 2:
                break
            check(time.monotonic() < deadline, "fewer than two scrapes of each host: %s" % counts)
            time.sleep(0.5)
        for up in prometheus_query(base, 'up{job="zel"}'):
            check(up["value"][1] == "1", "a host is down: %s" % up)

        stored = by_instance(prometheus_query(base, '{job="zel",__name__=~"zel_.*"}'))
        now = time.time()
        for host in HOSTS:
            name = host["instance"]
            check(name in stored, "%s: nothing stored" % name)
            series = stored[name]
            url = "http://%s/metrics" % host["address"]
            content_type, openmetrics = fetch(url, OPENMETRICS_ACCEPT)
            check(content_type == OPENMETRICS_TYPE, "%s: Content-Type %s" % (name, content_type))
            check(openmetrics.endswith("# EOF\n"), "%s: no # EOF" % name)
            content_type, text = fetch(url)
            check(content_type == TEXT_TYPE, "%s: Content-Type %s" % (name, content_type))
            check("# EOF" not in text and "# UNIT" not in text, "%s: OpenMetrics in 0.0.4" % name)
            direct = parse_exposition(openmetrics)
            check(parse_exposition(text).keys() == direct.keys(),
                  "%s: the two formats differ in their series" % name)

            check_lint(promtool, text, name)

            check(set(ALWAYS) <= set(direct), "%s: missing %s" % (name, set(ALWAYS) - set(direct)))
            check(set(series) == set(direct), "%s: Prometheus has %s, /metrics %s" %
                  (name, sorted(series), sorted(direct)))
            for metric, (labels, value) in direct.items():
                check(math.isfinite(value), "%s: %s is %s" % (name, metric, value))
                check(math.isfinite(series[metric][1]), "%s: stored %s" % (name, metric))
                check(series[metric][0] == labels, "%s: %s labels %s, stored %s" %
                      (name, metric, labels, series[metric][0]))

            info = direct["zel_provider_info"][0]
            check(info.get("counter") in ("tsc", "cntvct", "monotonic_raw"),
                  "%s: counter %s" % (name, info.get("counter")))
            check(info == dict(host["info"], version=info.get("version"),
                               counter=info.get("counter")),
                  "%s: info %s, expected %s" % (name, info, host["info"]))
            check(re.fullmatch(r"\d+\.\d+\.\d+", info["version"]), "%s: version" % name)
            check(direct["zel_calibrated"][1] == 1 and series["zel_calibrated"][1] == 1,
                  "%s: not calibrated" % name)
            for source in (direct, series):
                check(math.isclose(source["zel_tolerance_seconds"][1], host["tolerance"],
                                   rel_tol=1e-12),
                      "%s: tolerance %s" % (name, source["zel_tolerance_seconds"][1]))
            for metric in COUNTERS:
                check(0 <= series[metric][1] <= direct[metric][1],
                      "%s: %s went from %s to %s" % (name, metric, series[metric][1],
                                                     direct[metric][1]))
            for metric in TIMESTAMPS:
                if metric in direct:
                    check(began - 1 <= series[metric][1] <= direct[metric][1] <= now + 60,
                          "%s: %s %s then %s, the run %s to %s" % (
                              name, metric, series[metric][1], direct[metric][1], began, now))
            check_bound(name, host["bound"], direct)
            hz_then, hz_now = series["zel_frequency_hertz"][1], direct["zel_frequency_hertz"][1]
            check(hz_now > 0 and abs(hz_then - hz_now) <= 1e-4 * hz_now,
                  "%s: frequency %s then %s" % (name, hz_then, hz_now))
            check(abs(direct["zel_rate_offset_ratio"][1]) < 0.01 and
                  abs(series["zel_rate_offset_ratio"][1] - direct["zel_rate_offset_ratio"][1])
                  < 1e-4, "%s: rate offset %s then %s" % (
                      name, series["zel_rate_offset_ratio"][1], direct["zel_rate_offset_ratio"][1]))
            for source in (direct, series):
                drift, accuracy = source["zel_drift_seconds"][1], source["zel_drift_accuracy_seconds"][1]
                check(abs(drift) < 0.015625 and 0 <= accuracy < 0.015625,
                      "%s: drift %s within %s" % (name, drift, accuracy))

        # Prometheus read OpenMetrics: only that format carries units.
        metadata = prometheus_api(base, "/api/v1/metadata?metric=zel_drift_seconds")
        check(metadata.get("zel_drift_seconds", [{}])[0].get("unit") == "seconds",
              "Prometheus did not scrape OpenMetrics: %s" % metadata)
        # ...and state sets.
        metadata = prometheus_api(base, "/api/v1/metadata?metric=zel_time_bound_status")
        check(metadata.get("zel_time_bound_status", [{}])[0].get("type") == "stateset",
              "zel_time_bound_status: %s" % metadata)

        # The rules evaluate against real series, and nothing alerts on healthy hosts.
        with open(rules) as f:
            alerts = f.read().count("- alert:")
        deadline = time.monotonic() + GUARD_S
        while True:
            rules_seen = [r for g in prometheus_api(base, "/api/v1/rules")["groups"]
                          for r in g["rules"]]
            if len(rules_seen) == alerts and all(r["health"] != "unknown" for r in rules_seen):
                break
            check(time.monotonic() < deadline, "rules not evaluated: %s" % rules_seen)
            time.sleep(0.5)
        # A pending alert is a condition not yet held for its `for`: one drift
        # sample beyond a microsecond on a loaded machine makes one. Only a
        # firing alert says a healthy host is not.
        for rule in rules_seen:
            firing = [a for a in rule.get("alerts", []) if a.get("state") == "firing"]
            check(rule["health"] == "ok" and not firing,
                  "rule %s: %s %s %s" % (rule["name"], rule["health"], rule.get("lastError"),
                                         rule.get("alerts")))

        # The picture of the hosts from Prometheus's API.
        if shutil.which("gnuplot"):
            png = os.path.join(work, "fleet.png")
            drawn = subprocess.run([sys.executable, plot, "--prometheus", base, "--last", "1m",
                                    "--step", "1", "-o", png], capture_output=True, text=True,
                                   timeout=GUARD_S)
            check(drawn.returncode == 0, "fleet_plot.py: %s" % drawn.stderr)
            check_png(png, "fleet_plot.py")
        print("three hosts, %d series each, checked" % len(stored[HOSTS[0]["instance"]]))
        return 0


def case_stop(exporter):
    with scratch("zel_stop.") as (processes, _):
        # As a shell starts a background job, too: with SIGINT ignored.
        for stop, ignored in ((signal.SIGINT, False), (signal.SIGTERM, False),
                              (signal.SIGINT, True), (signal.SIGTERM, True)):
            def ignore():
                if ignored:
                    signal.signal(signal.SIGINT, signal.SIG_IGN)
                    signal.signal(signal.SIGTERM, signal.SIG_IGN)
            process = processes.start([exporter, "--settings", "precise", "--listen",
                                       "127.0.0.1:0"], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, preexec_fn=ignore)
            check(process.stdout.readline().startswith(b"listening on "), "did not start")
            process.send_signal(stop)
            try:
                code = process.wait(GUARD_S)
            except subprocess.TimeoutExpired:
                raise Failure("%s did not stop it (ignored before: %s)" % (stop.name, ignored))
            check(code == 0, "%s: exit %d, %s" % (stop.name, code, process.stderr.read()))
        return 0


def case_textfile(exporter, promtool):
    with scratch("zel_textfile.") as (processes, work):
        path = os.path.join(work, "zel.prom")
        process = processes.start([exporter, "--settings", "precise", "--listen", "none",
                                   "--textfile", path, "--interval", "0.1"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        # Read while it replaces the file: every read is one whole exposition,
        # and each replacement is a new file.
        deadline = time.monotonic() + GUARD_S
        files = set()
        while len(files) < 3:
            check(time.monotonic() < deadline and process.poll() is None,
                  "the file was not replaced three times")
            try:
                with open(path) as f:
                    text = f.read()
                    files.add(os.fstat(f.fileno()).st_ino)
            except FileNotFoundError:
                time.sleep(0.01)
                continue
            lines = text.splitlines()
            # The bound's source state set ends it, its last state last.
            check(text.endswith("\n") and lines[0].startswith("# HELP zel_provider_info ") and
                  re.fullmatch(r'zel_time_bound_source\{zel_time_bound_source="assumed"\} [01]',
                               lines[-1]), "a part of a file: %r" % text)
            check(set(ALWAYS) <= set(parse_exposition(text)), "missing series: %r" % text)
            time.sleep(0.02)
        process.send_signal(signal.SIGTERM)
        check(process.wait(GUARD_S) == 0, "exit %s: %s" % (process.returncode,
                                                          process.stderr.read()))
        check(os.listdir(work) == ["zel.prom"], "left behind: %s" % os.listdir(work))
        if os.access(promtool, os.X_OK):
            with open(path) as f:
                check_lint(promtool, f.read(), path)
        return 0


def case_textfile_error(exporter):
    with scratch("zel_textfile.") as (processes, work):
        path = os.path.join(work, "missing", "zel.prom")
        process = processes.start([exporter, "--settings", "precise", "--listen", "none",
                                   "--textfile", path, "--interval", "0.1"],
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        time.sleep(1)  # ten writes that fail
        process.send_signal(signal.SIGTERM)
        code = process.wait(GUARD_S)
        errors = process.stderr.read().decode()
        check(code == 1, "exit %d" % code)
        check(errors.count("ERROR: ") == 1 and path + ".tmp: " in errors,
              "not one error naming the file: %r" % errors)
        return 0


def case_arguments(exporter):
    cases = [
        (["--settings", "fastest"], "unknown settings: fastest"),
        (["--settings"], "missing value after --settings"),
        (["--listen", "9835"], "not HOST:PORT: 9835"),
        (["--listen", "127.0.0.1:65536"], "not HOST:PORT: 127.0.0.1:65536"),
        (["--listen", "127.0.0.1:90x"], "not HOST:PORT: 127.0.0.1:90x"),
        (["--interval", "0"], "--interval takes seconds"),
        (["--assumed-bound", "-1"], "--assumed-bound takes seconds"),
        (["--assumed-bound", "nan"], "--assumed-bound takes seconds"),
        (["--assumed-bound", ""], "--assumed-bound takes seconds"),
        (["--chrony-port", "0"], "--chrony-port takes a port"),
        (["--chrony-port", "323x"], "--chrony-port takes a port"),
        (["--listen", "none"], "--listen none needs --textfile"),
        (["--verbose"], "unknown argument: --verbose"),
    ]
    for arguments, message in cases:
        run = subprocess.run([exporter] + arguments, capture_output=True, timeout=GUARD_S)
        errors = run.stderr.decode()
        check(run.returncode == 2 and message in errors and "usage: zel_exporter" in errors,
              "%s: exit %d, %r" % (arguments, run.returncode, errors))
    # Asked for, the usage is the output; what comes before it still counts.
    for arguments in (["--help"], ["-h"], ["--settings", "precise", "--help"]):
        run = subprocess.run([exporter] + arguments, capture_output=True, timeout=GUARD_S)
        text = run.stdout.decode()
        check(run.returncode == 0 and not run.stderr and text.startswith("usage: zel_exporter") and
              all(option in text for option in ("--settings", "--listen", "--textfile",
                                                "--interval", "--no-bound", "--assumed-bound",
                                                "--chrony-port", "--once", "--help")),
              "%s: exit %d, %r, %r" % (arguments, run.returncode, text, run.stderr))
    run = subprocess.run([exporter, "--settings", "fastest", "--help"], capture_output=True,
                         timeout=GUARD_S)
    check(run.returncode == 2 and not run.stdout, "a bad argument before --help: exit %d, %r" %
          (run.returncode, run.stdout))
    return 0


def verify_unit(systemd_analyze, unit, exporter):
    """systemd-analyze verify passes UNIT without a remark, and it runs EXPORTER."""
    run = subprocess.run([systemd_analyze, "verify", unit], capture_output=True, text=True,
                         timeout=GUARD_S)
    check(run.returncode == 0 and not run.stdout.strip() and not run.stderr.strip(),
          "%s: systemd-analyze verify: exit %d\n%s%s" % (unit, run.returncode, run.stdout,
                                                         run.stderr))
    with open(unit) as f:
        starts = [shlex.split(line[len("ExecStart="):])[0] for line in f
                  if line.startswith("ExecStart=")]
    check(starts == [exporter], "%s runs %s, not %s" % (unit, starts, exporter))


def case_unit(systemd_analyze, cmake, build, unit, exporter):
    with scratch("zel_unit.") as (_, work):
        # The check itself must see a fault here: a key it does not know.
        broken = os.path.join(work, "zel-exporter.service")
        with open(unit) as f, open(broken, "w") as out:
            out.write(f.read().replace("ProtectSystem=strict", "ProtectSystem=strictly"))
        run = subprocess.run([systemd_analyze, "verify", broken], capture_output=True, text=True,
                             timeout=GUARD_S)
        check("strictly" in run.stderr, "a bad value passed: %r" % run.stderr)

        verify_unit(systemd_analyze, unit, exporter)
        prefix = os.path.join(work, "prefix with space")
        run = subprocess.run([cmake, "--install", build, "--prefix", prefix, "--component",
                              "exporter"], capture_output=True, text=True, timeout=GUARD_S)
        check(run.returncode == 0, "cmake --install: %s%s" % (run.stdout, run.stderr))
        verify_unit(systemd_analyze, os.path.join(prefix, "lib/systemd/system/zel-exporter.service"),
                    os.path.join(prefix, "bin/zel_exporter"))
    return 0


def taken_port_error(exporter, address):
    run = subprocess.run([exporter, "--settings", "precise", "--listen", address],
                         capture_output=True, timeout=GUARD_S)
    check(run.returncode == 1 and
          run.stderr.decode() == "ERROR: cannot listen on %s: address in use\n" % address,
          "%s taken: exit %d, %r" % (address, run.returncode, run.stderr.decode()))


def case_port_taken(exporter):
    # Whether or not the program listening there let others share the port.
    for reuse_port in (False, True):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            if reuse_port:
                taken.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            taken_port_error(exporter, "127.0.0.1:%d" % taken.getsockname()[1])
    # Another exporter's port: refused, and the first one still answers.
    with scratch("zel_port_taken.") as (processes, _):
        address = start_exporter(processes, exporter, "precise")
        taken_port_error(exporter, address)
        content_type, _ = fetch("http://%s/metrics" % address)
        check(content_type == TEXT_TYPE, "the first exporter: Content-Type %s" % content_type)
    return 0


def exchange(address, request):
    """(status, {header: value}, body) of the response to the bytes sent,
    read until the exporter closes."""
    host, port = address.rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=GUARD_S) as s:
        s.sendall(request)
        received = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
    head, _, body = received.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    check(re.match(r"HTTP/1\.1 \d{3} ", lines[0]), "no status line: %r" % received[:200])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.lower()] = value.strip()
    if not request.startswith(b"HEAD "):
        check(int(headers.get("content-length", -1)) == len(body),
              "Content-Length %s for %d bytes" % (headers.get("content-length"), len(body)))
    return int(lines[0].split()[1]), headers, body


METHOD_CASES = [
    # what, request, status
    ("GET /metrics", b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200),
    ("GET over HTTP/1.0", b"GET /metrics HTTP/1.0\r\n\r\n", 200),
    ("GET /", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 200),
    ("GET elsewhere", b"GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n", 404),
    ("POST", b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 405),
    # Its body is still coming when the 405 goes out: read and dropped, so
    # that the close does not reset the connection before the 405 is read.
    ("POST with a large body", b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000"
     b"\r\n\r\n" + b"x" * 1000000, 405),
    ("PUT", b"PUT /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405),
    ("OPTIONS", b"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 405),
    ("DELETE", b"DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 405),
    ("lower-case get", b"get /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 405),
    ("a TLS hello", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 400),
    ("HTTP/2", b"GET /metrics HTTP/2.0\r\n\r\n", 505),
    ("a field too large", b"GET /metrics HTTP/1.1\r\nX: " + b"x" * 9000 + b"\r\n\r\n", 431),
]


def case_methods(exporter):
    with scratch("zel_methods.") as (processes, _):
        address = start_exporter(processes, exporter, "precise")
        for what, request, expected in METHOD_CASES:
            status, headers, body = exchange(address, request)
            check(status == expected, "%s: %d, not %d" % (what, status, expected))
            check(headers.get("connection") == "close", "%s: not closed: %s" % (what, headers))
            if expected == 405:
                check(headers.get("allow") == "GET, HEAD", "%s: Allow %s" % (what, headers))
            if expected == 200:
                check(body, "%s: no body" % what)
        _, got, body = exchange(address, b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        status, headed, nothing = exchange(address, b"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
        check(status == 200 and nothing == b"" and headed["content-type"] == TEXT_TYPE and
              abs(int(headed["content-length"]) - len(body)) < 64,
              "HEAD: %d %s, %r; GET had %d bytes" % (status, headed, nothing[:100], len(body)))
    return 0


def raise_descriptor_limit(needed):
    """False where this process may not have that many descriptors."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft == resource.RLIM_INFINITY or soft >= needed:
        return True
    if hard != resource.RLIM_INFINITY and hard < needed:
        return False
    resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    return True


def scrape_answered(address, what):
    try:
        content_type, text = fetch("http://%s/metrics" % address)
    except OSError as error:
        raise Failure("%s: a scrape failed: %s" % (what, error))
    check(content_type == TEXT_TYPE and "zel_calibrated" in text,
          "%s: a scrape answered %s %r" % (what, content_type, text[:200]))


def case_slow_clients(exporter):
    with scratch("zel_slow_clients.") as (processes, _):
        address = start_exporter(processes, exporter, "precise")
        host, port = address.rsplit(":", 1)
        idle = [socket.create_connection((host, int(port)), timeout=GUARD_S) for _ in range(2)]
        dribbling = [socket.create_connection((host, int(port)), timeout=GUARD_S)
                     for _ in range(2)]
        stop = threading.Event()
        closed = {}

        def dribble(s):
            # A byte every 0.2 s, a header that never ends: each byte comes
            # long before any read would time out, the request never does.
            request = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX: " + b"x" * 1000
            began = time.monotonic()
            try:
                for byte in request:
                    if stop.wait(0.2):
                        return
                    s.sendall(bytes([byte]))
            except OSError:
                pass  # dropped while sending
            closed[s] = time.monotonic() - began

        threads = [threading.Thread(target=dribble, args=(s,)) for s in dribbling]
        for thread in threads:
            thread.start()
        try:
            time.sleep(1)
            for i in range(5):
                scrape_answered(address, "with slow clients, try %d" % i)
            # The whole request has a bound, however often its bytes come.
            for thread in threads:
                thread.join(GUARD_S)
                check(not thread.is_alive(), "a client dribbling its request was never dropped")
            for s in idle:
                s.settimeout(GUARD_S)
                check(s.recv(65536).startswith(b"HTTP/1.1 408 "), "an idle client not told 408")
        finally:
            stop.set()
            for s in idle + dribbling:
                s.close()
    return 0


def case_connection_limit(exporter):
    count = 700  # more than the exporter takes at once
    if not raise_descriptor_limit(count + 100):
        print("fewer than %d descriptors allowed" % (count + 100))
        return SKIPPED
    with scratch("zel_connection_limit.") as (processes, _):
        address = start_exporter(processes, exporter, "precise")
        host, port = address.rsplit(":", 1)
        idle = [socket.create_connection((host, int(port)), timeout=GUARD_S)
                for _ in range(count)]
        try:
            scrape_answered(address, "%d idle connections" % count)
            # The oldest were dropped for newer ones: they read their end.
            dropped = 0
            for s in idle:
                s.setblocking(False)
                try:
                    dropped += s.recv(1) == b""
                except BlockingIOError:
                    pass
                except ConnectionResetError:
                    dropped += 1
            check(dropped >= count - 512, "%d of %d idle connections dropped" % (dropped, count))
        finally:
            for s in idle:
                s.close()
    return 0


MONITOR_HEADER = ("Time,Elapsed(s),Filtered diff(s),Raw diff(s),Error,Frequency(Hz),"
                  "Filtered next(s),Raw next(s)\n")


def case_tickwatch_plot(plot):
    if not shutil.which("gnuplot"):
        print("gnuplot not installed")
        return SKIPPED
    with scratch("zel_tickwatch_plot.") as (_, work):
        files = []
        for host, drift in (("PC7", 0.000002), ("PC8", -0.000003)):
            path = os.path.join(work, "%s_monitor_data_20261221_101500123.log" % host)
            with open(path, "w") as f:
                f.write(MONITOR_HEADER)
                for i in range(5):
                    f.write("2026-12-21 10:15:%02d.123,%.2f,%.9f,%.9f,0.000000000,%d,"
                            "1.000000000,1.000000000\n" %
                            (i * 10, i * 10.0, drift * i, drift * i, 2400000000 + i * 10))
            files.append(path)
        # A synch file among them is passed over without a word.
        synch = os.path.join(work, "PC7_synch_data_20261221_101500123.log")
        with open(synch, "w") as f:
            f.write("Time,Outer loops\n")
        png = os.path.join(work, "hosts.png")
        drawn = subprocess.run([sys.executable, plot, "--tickwatch"] + files + [synch, "-o", png],
                               capture_output=True, text=True, timeout=GUARD_S)
        check(drawn.returncode == 0 and not drawn.stderr, "fleet_plot.py: %s" % drawn.stderr)
        check_png(png, "fleet_plot.py")

        # A file that is not tickwatch's is named and left out; none at all is an error.
        stray = os.path.join(work, "notes.txt")
        with open(stray, "w") as f:
            f.write("x\n")
        drawn = subprocess.run([sys.executable, plot, "--tickwatch", stray, "-o", png],
                               capture_output=True, text=True, timeout=GUARD_S)
        check(drawn.returncode != 0 and "left out: " + stray in drawn.stderr and
              "no data" in drawn.stderr, "a stray file: %d %s" % (drawn.returncode, drawn.stderr))
        return 0


# The fixed sheet of the gaps case: ten minutes from FLEET_START, a point
# every 2 s, as Prometheus's query_range answers for three exporters, the
# defaults' exporter down for 2.5 minutes and without the bound, the precise
# one's bound without an interval for a minute (disrupted), the continuous
# one's in holdover, growing; and tickwatch runs of PC7 before and after 7
# minutes without one, and of PC8 throughout.
FLEET_START = 1798193700.0  # 2026-12-25 10:15:00 UTC
FLEET_STEP = 2.0
FLEET_OUTAGE = (FLEET_START + 240, FLEET_START + 390)
FLEET_DISRUPTED = (FLEET_START + 100, FLEET_START + 160)
FLEET_EXPORTERS = {
    # instance: (drift in seconds at t, rate offset ratio, bound in seconds at t)
    "host-default": (lambda t: 5.6e-6 * ((t - FLEET_START) % 10) / 10, 2e-8, None),
    "host-precise": (lambda t: 3e-8 * math.sin(t / 30), 1e-8,
                     lambda t: None if FLEET_DISRUPTED[0] <= t < FLEET_DISRUPTED[1] else
                     2.5e-5 + 2e-6 * math.sin(t / 20)),
    "host-continuous-ticks": (lambda t: -2e-7 * math.cos(t / 45), -1e-8,
                              lambda t: 0.004 + 15e-6 * (t - FLEET_START)),
}
BOUNDED = {name for name, (_, _, bound) in FLEET_EXPORTERS.items() if bound}
TICKWATCH_RUNS = [
    # computer, start (s after FLEET_START), end, drift per second
    ("PC7", 0, 120, 4e-8),
    ("PC7", 540, 600, -3e-8),
    ("PC8", 0, 600, 2e-8),
]


class FakePrometheus:
    """query_range of FLEET_EXPORTERS on loopback, for fleet_plot.py."""

    def __init__(self):
        import http.server

        class Answer(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                url = urllib.parse.urlparse(self.path)
                query = urllib.parse.parse_qs(url.query)
                body = json.dumps(fake_query_range(query["query"][0], float(query["start"][0]),
                                                   float(query["end"][0]),
                                                   float(query["step"][0]))).encode()
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *_):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def __exit__(self, *_):
        self.server.shutdown()
        self.server.server_close()


def fake_query_range(query, start, end, step):
    result = []
    name = query.split("{")[0]
    for instance, (drift, rate, bound) in FLEET_EXPORTERS.items():
        figure = {"zel_drift_seconds": drift, "zel_rate_offset_ratio": lambda t: rate,
                  "zel_time_bound_seconds": bound}[name]
        if not figure:
            continue  # no such series
        values = []
        t = start
        while t <= end:
            value = figure(t)
            if value is not None and (instance != "host-default" or
                                      not FLEET_OUTAGE[0] <= t < FLEET_OUTAGE[1]):
                values.append([t, "%.12g" % value])
            t += step
        result.append({"metric": {"__name__": name, "job": "zel", "instance": instance},
                       "values": values})
    return {"status": "success", "data": {"resultType": "matrix", "result": result}}


def write_tickwatch_runs(work):
    files = []
    for computer, begin, end, drift in TICKWATCH_RUNS:
        started = time.gmtime(FLEET_START + begin)
        path = os.path.join(work, "%s_monitor_data_%s123.log" %
                            (computer, time.strftime("%Y%m%d_%H%M%S", started)))
        with open(path, "w") as f:
            f.write(MONITOR_HEADER)
            for elapsed in range(0, end - begin + 1, 10):
                moment = time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(FLEET_START + begin +
                                                                       elapsed))
                f.write("%s.123,%d.00,%.9f,%.9f,0.000000000,%d,1.000000000,1.000000000\n" %
                        (moment, elapsed, drift * elapsed, drift * elapsed,
                         2400000000 + elapsed))
        files.append(path)
    return files


def plot_fixed_sheet(plot, work, gnuplot, output, prometheus=True):
    """fleet_plot.py over the fixed sheet, through the gnuplot given; its
    tickwatch files alone without `prometheus`."""
    tickwatch = ["--tickwatch"] + write_tickwatch_runs(work)
    with FakePrometheus() as base:
        sources = ["--prometheus", base] if prometheus else []
        return subprocess.run(
            [sys.executable, plot] + sources + ["--start", repr(FLEET_START), "--end",
                                                repr(FLEET_START + 600), "--step",
                                                "%g" % FLEET_STEP, "--gnuplot", gnuplot,
                                                "-o", output] + tickwatch,
            capture_output=True, text=True, timeout=GUARD_S)


# Stands in for gnuplot: keeps the script and the data it was handed.
CAPTURING_GNUPLOT = """#!%s
import os, re, shutil, sys
keep = sys.argv[0] + ".kept"
os.makedirs(keep, exist_ok=True)
script = sys.stdin.read()
with open(os.path.join(keep, "script.gp"), "w") as f:
    f.write(script)
for path in re.findall(r"'([^']+\\.dat)'", script):
    shutil.copy(path, keep)
"""


def kept_script(kept):
    with open(os.path.join(kept, "script.gp")) as f:
        return f.read()


def plotted_lines(kept):
    """{(panel, title): [[(t, v), ...], ...]}: each line's pieces as the
    script handed them to gnuplot."""
    script = kept_script(kept)
    lines = {}
    for path, title in re.findall(r"'([^']+\.dat)' using 1:2 .*? title '((?:[^']|'')*)'", script):
        panel = re.search(r"_(\w+)\.dat$", path).group(1)
        with open(os.path.join(kept, os.path.basename(path))) as f:
            pieces = [[tuple(map(float, row.split())) for row in block.splitlines()]
                      for block in f.read().split("\n\n")]
        lines[(panel, title.replace("''", "'"))] = pieces
    return lines


def case_plot_gaps(plot):
    with scratch("zel_plot_gaps.") as (_, work):
        gnuplot = os.path.join(work, "gnuplot")
        with open(gnuplot, "w") as f:
            f.write(CAPTURING_GNUPLOT % sys.executable)
        os.chmod(gnuplot, 0o755)
        drawn = plot_fixed_sheet(plot, work, gnuplot, os.path.join(work, "fleet.png"))
        check(drawn.returncode == 0 and not drawn.stderr, "fleet_plot.py: %s" % drawn.stderr)
        lines = plotted_lines(gnuplot + ".kept")

        pc7 = ["PC7 (tickwatch 2026-12-25 10:15:00)", "PC7 (tickwatch 2026-12-25 10:24:00)"]
        pc8 = "PC8 (tickwatch 2026-12-25 10:15:00)"
        expected = set(FLEET_EXPORTERS) | set(pc7) | {pc8}
        for panel in ("drift", "rate"):
            titles = {title for p, title in lines if p == panel}
            check(titles == expected, "%s: lines %s, not %s" % (panel, titles, expected))
            # The exporter that was down: two pieces, the hole where it was.
            pieces = lines[(panel, "host-default")]
            check(len(pieces) == 2 and pieces[0][-1][0] < FLEET_OUTAGE[0] and
                  pieces[1][0][0] >= FLEET_OUTAGE[1] and
                  pieces[1][0][0] - pieces[0][-1][0] <= FLEET_OUTAGE[1] - FLEET_OUTAGE[0] +
                  FLEET_STEP, "%s, host-default: pieces %s" %
                  (panel, [(p[0][0], p[-1][0]) for p in pieces]))
            for title in ("host-precise", "host-continuous-ticks", pc8) + tuple(pc7):
                check(len(lines[(panel, title)]) == 1, "%s, %s: %d pieces" %
                      (panel, title, len(lines[(panel, title)])))
            # Each PC7 run on its own, none reaching into the other.
            first, second = (lines[(panel, title)][0] for title in pc7)
            check(first[-1][0] < second[0][0] - 400, "%s: PC7's runs overlap" % panel)

        # The bound's panel, last, has the lines of the exporters that have a
        # bound, and names the others in the key all the same.
        titles = {title for p, title in lines if p == "bound"}
        check(titles == BOUNDED, "bound: lines %s, not %s" % (titles, BOUNDED))
        script = kept_script(gnuplot + ".kept")
        keyed = set(re.findall(r"NaN with .*? title '((?:[^']|'')*)'", script))
        check(keyed == expected - BOUNDED, "bound: in the key alone %s" % keyed)
        check("layout 3,1" in script and script.count("set logscale y") == 1 and
              script.index("set logscale y") > script.index("set ylabel 'error bound (us)'") >
              script.index("_rate.dat"), "bound: not a log scale of its own, last")
        pieces = lines[("bound", "host-precise")]
        check(len(pieces) == 2 and pieces[0][-1][0] < FLEET_DISRUPTED[0] and
              pieces[1][0][0] >= FLEET_DISRUPTED[1] and
              all(25 - 2 <= v <= 25 + 2 for piece in pieces for _, v in piece),
              "bound, host-precise: pieces %s" % [(p[0], p[-1]) for p in pieces])
        check(len(lines[("bound", "host-continuous-ticks")]) == 1,
              "bound, host-continuous-ticks: a hole")

        # Without a bound anywhere, the sheet is the two panels it was.
        drawn = plot_fixed_sheet(plot, work, gnuplot, os.path.join(work, "fleet.png"),
                                 prometheus=False)
        check(drawn.returncode == 0 and not drawn.stderr, "fleet_plot.py: %s" % drawn.stderr)
        script = kept_script(gnuplot + ".kept")
        check("layout 2,1" in script and "logscale" not in script and "size 1200,900" in script,
              "tickwatch alone: a panel for the bound")

        # The real gnuplot draws the same sheet, blank lines and all.
        if shutil.which("gnuplot"):
            png = os.path.join(work, "fleet.png")
            drawn = plot_fixed_sheet(plot, work, shutil.which("gnuplot"), png)
            check(drawn.returncode == 0 and not drawn.stderr, "fleet_plot.py: %s" % drawn.stderr)
            check_png(png, "fleet_plot.py")
        return 0


def case_rules(promtool, rules, tests):
    # Every alert says what to do, and its tests see it fire.
    with open(rules) as f:
        blocks = re.split(r"\n\s*- alert: ", f.read())[1:]
    with open(tests) as f:
        tested = set(re.findall(r"alertname: (\w+)", f.read()))
    check(blocks, "%s: no alerts" % rules)
    for block in blocks:
        alert = block.split()[0]
        for annotation in ("summary", "description", "action"):
            check(re.search(r"\n\s+%s: \S" % annotation, block),
                  "%s has no %s" % (alert, annotation))
        check(alert in tested, "%s is not in %s" % (alert, tests))
    if not os.access(promtool, os.X_OK):
        print("promtool not installed")
        return SKIPPED
    for command in (["check", "rules", rules], ["test", "rules", tests]):
        run = subprocess.run([promtool] + command, capture_output=True, timeout=GUARD_S)
        check(run.returncode == 0, "promtool %s:\n%s%s" % (" ".join(command),
                                                          run.stdout.decode(),
                                                          run.stderr.decode()))
    return 0


CASES = {
    "fleet": case_fleet,
    "stop": case_stop,
    "textfile": case_textfile,
    "textfile-error": case_textfile_error,
    "arguments": case_arguments,
    "unit": case_unit,
    "port-taken": case_port_taken,
    "methods": case_methods,
    "slow-clients": case_slow_clients,
    "connection-limit": case_connection_limit,
    "tickwatch-plot": case_tickwatch_plot,
    "plot-gaps": case_plot_gaps,
    "rules": case_rules,
}


def main(argv):
    if len(argv) < 2 or argv[1] not in CASES:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        return CASES[argv[1]](*argv[2:])
    except Failure as failure:
        print("FAILED: %s" % failure, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
