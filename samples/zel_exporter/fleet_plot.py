#!/usr/bin/env python3
"""One sheet of zel's drift and rate for many hosts.

From Prometheus (its HTTP API, query_range), one line per instance:

  fleet_plot.py --prometheus http://127.0.0.1:9090 --last 10m -o fleet.png
  fleet_plot.py --prometheus URL --start 2026-12-21T16:43:00Z --end 2026-12-21T16:53:00Z \\
                [--step 5] [--selector 'job="zel"'] -o fleet.png

From tickwatch's monitor files, for sites without Prometheus; the host is the
computer name that starts each file's name (synch files are passed over):

  fleet_plot.py --tickwatch PC7_monitor_data_*.log PC8_monitor_data_*.log -o fleet.png

Both may be given at once. Needs python3 and gnuplot (Debian's gnuplot-nox).
The drift is zel's time minus the system clock's, in microseconds; the rate is
the counter frequency's offset in ppm: from the nominal one in Prometheus's
series, from the first round's in a tickwatch file (which holds no nominal).
"""

import argparse
import datetime
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import urllib.parse
import urllib.request

DRIFT = "zel_drift_seconds"
RATE = "zel_rate_offset_ratio"
MONITOR_NAME = re.compile(r"^(.*)_monitor_data_\d{8}_\d{9}\.log$")
TIME_FORMAT = "%Y-%m-%d %H:%M:%S.%f"


def parse_time(text):
    """Unix seconds from an RFC 3339 time or a number of seconds."""
    try:
        return float(text)
    except ValueError:
        pass
    moment = datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    if moment.tzinfo is None:
        moment = moment.replace(tzinfo=datetime.timezone.utc)
    return moment.timestamp()


def parse_duration(text):
    match = re.fullmatch(r"(\d+(?:\.\d+)?)([smhd]?)", text)
    if not match:
        raise argparse.ArgumentTypeError("not a duration: %s (e.g. 90s, 10m, 2h)" % text)
    return float(match.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600, "d": 86400}[match.group(2)]


def query_range(base, query, start, end, step):
    """{instance: [(t, value), ...]} for one query over the range."""
    params = urllib.parse.urlencode({"query": query, "start": repr(start), "end": repr(end),
                                     "step": repr(step)})
    with urllib.request.urlopen("%s/api/v1/query_range?%s" % (base.rstrip("/"), params),
                                timeout=30) as response:
        answer = json.load(response)
    if answer.get("status") != "success":
        raise RuntimeError("%s: %s" % (query, answer.get("error", answer)))
    series = {}
    for result in answer["data"]["result"]:
        instance = result["metric"].get("instance", "?")
        points = [(float(t), float(v)) for t, v in result["values"]]
        series.setdefault(instance, []).extend(points)
    return series


def from_prometheus(args, hosts):
    end = parse_time(args.end) if args.end else datetime.datetime.now().timestamp()
    start = parse_time(args.start) if args.start else end - args.last
    if not end > start:
        raise SystemExit("fleet_plot.py: the range ends before it starts")
    # Prometheus answers at most 11000 points a series.
    step = args.step or max(1.0, (end - start) / 1000)
    selector = "{%s}" % args.selector if args.selector else ""
    for name, scale, key in ((DRIFT, 1e6, "drift"), (RATE, 1e6, "rate")):
        for instance, points in query_range(args.prometheus, name + selector, start, end,
                                            step).items():
            host = hosts.setdefault(instance, {"drift": [], "rate": []})
            host[key].extend((t, v * scale) for t, v in points)


def from_tickwatch(files, hosts):
    for path in files:
        match = MONITOR_NAME.match(os.path.basename(path))
        if not match:
            if "_synch_data_" not in os.path.basename(path):
                print("fleet_plot.py: not a tickwatch monitor file, left out: %s" % path,
                      file=sys.stderr)
            continue
        host = hosts.setdefault("%s (tickwatch)" % match.group(1), {"drift": [], "rate": []})
        first_hz = None
        with open(path, newline="") as rows:
            next(rows, None)  # the header
            for row in rows:
                cells = row.rstrip("\r\n").split(",")
                if len(cells) < 6:
                    continue
                moment = datetime.datetime.strptime(cells[0], TIME_FORMAT)
                t = moment.replace(tzinfo=datetime.timezone.utc).timestamp()
                hz = float(cells[5])
                first_hz = first_hz or hz
                # The raw drift: what the round measured, as the status has it.
                host["drift"].append((t, float(cells[3]) * 1e6))
                host["rate"].append((t, (hz - first_hz) / first_hz * 1e6))


def gnuplot_text(text):
    return "'%s'" % text.replace("'", "''")


def draw(hosts, output, title, gnuplot):
    work = tempfile.mkdtemp(prefix="fleet_plot.")
    try:
        names = sorted(h for h in hosts if hosts[h]["drift"] or hosts[h]["rate"])
        if not names:
            raise SystemExit("fleet_plot.py: no data in the range")
        files = {}
        for i, name in enumerate(names):
            for key in ("drift", "rate"):
                path = os.path.join(work, "%d_%s.dat" % (i, key))
                with open(path, "w") as data:
                    for t, v in sorted(hosts[name][key]):
                        data.write("%.3f %.9g\n" % (t, v))
                files[(name, key)] = path
        script = [
            "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {",
            "    set terminal pngcairo size 1200,900 font ',10' noenhanced",
            "} else {",
            "    set terminal png size 1200,900 noenhanced",
            "}",
            "set output %s" % gnuplot_text(output),
            "set xdata time",
            "set timefmt '%s'",
            "set format x '%H:%M:%S'",
            "set grid",
            "set key outside right top",
            "set lmargin 12",
            "set rmargin 34",
            "set multiplot layout 2,1 title %s" % gnuplot_text(title),
            "set ylabel 'drift (us)'",
            "set xlabel ''",
        ]
        for key, ylabel in (("drift", None), ("rate", "rate offset (ppm)")):
            if ylabel:
                script += ["set ylabel %s" % gnuplot_text(ylabel), "set xlabel 'time (UTC)'"]
            values = [v for name in names for _, v in hosts[name][key]]
            if values and min(values) == max(values):
                # A flat line still needs a visible range.
                script.append("set yrange [%.9g:%.9g]" % (values[0] - 1, values[0] + 1))
            else:
                script.append("set autoscale y")
            plots = []
            for i, name in enumerate(names):
                path = files[(name, key)]
                if os.path.getsize(path):
                    plots.append("%s using 1:2 with linespoints pt 7 ps 0.3 lw 1.5 lc %d title %s"
                                 % (gnuplot_text(path), i + 1, gnuplot_text(name)))
            script.append("plot " + ", \\\n     ".join(plots) if plots else
                          "plot NaN title 'no data'")
        script.append("unset multiplot")
        run = subprocess.run([gnuplot], input="\n".join(script) + "\n", text=True,
                             capture_output=True)
        if run.returncode != 0:
            raise SystemExit("fleet_plot.py: gnuplot: %s" % run.stderr.strip())
        if run.stderr.strip():
            print("fleet_plot.py: gnuplot: %s" % run.stderr.strip(), file=sys.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0],
        formatter_class=argparse.RawDescriptionHelpFormatter, epilog=__doc__.split("\n", 2)[2])
    parser.add_argument("--prometheus", metavar="URL", help="Prometheus's base URL")
    parser.add_argument("--start", help="RFC 3339 time or Unix seconds")
    parser.add_argument("--end", help="RFC 3339 time or Unix seconds (default: now)")
    parser.add_argument("--last", type=parse_duration, default=3600.0,
                        help="the range ending at --end, without --start (default 1h)")
    parser.add_argument("--step", type=parse_duration, help="seconds between points")
    parser.add_argument("--selector", default="",
                        help="label matchers for both series, e.g. 'job=\"zel\"'")
    parser.add_argument("--tickwatch", nargs="+", default=[], metavar="FILE",
                        help="tickwatch monitor files of any hosts")
    parser.add_argument("--title", default="zel across hosts")
    parser.add_argument("--gnuplot", default=shutil.which("gnuplot") or "gnuplot")
    parser.add_argument("-o", "--output", required=True, help="the PNG to write")
    args = parser.parse_args()
    if not args.prometheus and not args.tickwatch:
        parser.error("give --prometheus, --tickwatch or both")

    hosts = {}
    if args.prometheus:
        from_prometheus(args, hosts)
    from_tickwatch(args.tickwatch, hosts)
    draw(hosts, args.output, args.title, args.gnuplot)
    return 0


if __name__ == "__main__":
    sys.exit(main())
