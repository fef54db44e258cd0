#!/usr/bin/env python3
"""One sheet of zel's drift, rate and error bound for many hosts.

From Prometheus (its HTTP API, query_range), one line per instance:

  fleet_plot.py --prometheus http://127.0.0.1:9090 --last 10m -o fleet.png
  fleet_plot.py --prometheus URL --start 2026-12-21T16:43:00Z --end 2026-12-21T16:53:00Z \\
                [--step 5] [--selector 'job="zel"'] -o fleet.png

From tickwatch's monitor files, for sites without Prometheus; the host is the
computer name that starts each file's name (synch files are passed over):

  fleet_plot.py --tickwatch PC7_monitor_data_*.log PC8_monitor_data_*.log -o fleet.png

Each tickwatch run is a line of its own, named by the computer and the run's
start (from the file's name), so that two runs of one computer are never
joined across the time between them.

Both may be given at once. Needs python3 and gnuplot (Debian's gnuplot-nox).
The drift is zel's time minus the system clock's, in microseconds; the rate is
the counter frequency's offset in ppm: from the nominal one in Prometheus's
series, from the first round's in a tickwatch file (which holds no nominal).
Where Prometheus has zel_time_bound_seconds (a program that asks for the
bound, as the exporter does), a third panel draws it, the half-width of the
interval that holds true UTC, in microseconds on a log scale; a host whose
bound has no interval for a while (unknown, disrupted) has a hole there.
A line breaks where its samples stop for longer than --gap seconds (by
default four times its usual spacing, and for tickwatch at least 30 s, three
of its longest delays between rounds by default): an exporter that was down
leaves a hole, not a straight line across.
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
BOUND = "zel_time_bound_seconds"
# Each panel: its data's key, its y axis's label, whether that is a log scale.
PANELS = [("drift", "drift (us)", False), ("rate", "rate offset (ppm)", False),
          ("bound", "error bound (us)", True)]
MONITOR_NAME = re.compile(r"^(.*)_monitor_data_(\d{8}_\d{6})\d{3}\.log$")
TIME_FORMAT = "%Y-%m-%d %H:%M:%S.%f"
# Distinct on white, none too pale to see.
COLOURS = ["#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd", "#8c564b", "#e377c2",
           "#7f7f7f", "#bcbd22", "#17becf"]
# A gap is this many times a line's usual spacing between samples...
GAP_SPACINGS = 4
# ...and in a tickwatch run at least this long: its rounds are up to 10 s
# apart by default, and closer ones make the usual spacing short.
TICKWATCH_SHORTEST_GAP_S = 30.0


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
    for name, scale, key in ((DRIFT, 1e6, "drift"), (RATE, 1e6, "rate"), (BOUND, 1e6, "bound")):
        for instance, points in query_range(args.prometheus, name + selector, start, end,
                                            step).items():
            host = hosts.setdefault(instance, new_line())
            host[key].extend((t, v * scale) for t, v in points)


def new_line(shortest_gap=0.0):
    return {"drift": [], "rate": [], "bound": [], "shortest_gap": shortest_gap}


def from_tickwatch(files, hosts):
    for path in files:
        match = MONITOR_NAME.match(os.path.basename(path))
        if not match:
            if "_synch_data_" not in os.path.basename(path):
                print("fleet_plot.py: not a tickwatch monitor file, left out: %s" % path,
                      file=sys.stderr)
            continue
        started = datetime.datetime.strptime(match.group(2), "%Y%m%d_%H%M%S")
        host = hosts.setdefault("%s (tickwatch %s)" % (match.group(1), started),
                                new_line(TICKWATCH_SHORTEST_GAP_S))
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


def segments(points, gap=None, shortest_gap=0.0):
    """The points in time order, cut where none came for longer than gap
    seconds (by default GAP_SPACINGS of their median spacing, at least
    shortest_gap)."""
    points = sorted(points)
    if gap is None:
        spacings = sorted(b[0] - a[0] for a, b in zip(points, points[1:]))
        usual = spacings[len(spacings) // 2] if spacings else 0.0
        gap = max(GAP_SPACINGS * usual, shortest_gap)
    cut = [[]]
    for point in points:
        if cut[-1] and point[0] - cut[-1][-1][0] > gap:
            cut.append([])
        cut[-1].append(point)
    return [piece for piece in cut if piece]


def gnuplot_text(text):
    return "'%s'" % text.replace("'", "''")


def draw(hosts, output, title, gnuplot, gap=None):
    work = tempfile.mkdtemp(prefix="fleet_plot.")
    try:
        # A log scale has no place for a bound of 0.
        for host in hosts.values():
            host["bound"] = [(t, v) for t, v in host["bound"] if v > 0]
        names = sorted(h for h in hosts if any(hosts[h][key] for key, _, _ in PANELS))
        if not names:
            raise SystemExit("fleet_plot.py: no data in the range")
        # The bound's panel only where some host has one.
        panels = [p for p in PANELS if p[0] != "bound" or any(hosts[n]["bound"] for n in names)]
        files = {}
        for i, name in enumerate(names):
            for key, _, _ in panels:
                path = os.path.join(work, "%d_%s.dat" % (i, key))
                with open(path, "w") as data:
                    # A blank line ends a line's piece in gnuplot.
                    pieces = segments(hosts[name][key], gap, hosts[name]["shortest_gap"])
                    for n, piece in enumerate(pieces):
                        if n:
                            data.write("\n")
                        for t, v in piece:
                            data.write("%.3f %.9g\n" % (t, v))
                files[(name, key)] = path
        # One key for every panel, under the last, as many names a row as
        # fit the width: the lines have the same colours in all.
        columns = max(1, min(len(names), 1100 // (60 + 7 * max(len(n) for n in names))))
        height = 300 + 300 * len(panels)
        script = [
            "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {",
            "    set terminal pngcairo size 1200,%d font ',10' noenhanced" % height,
            "} else {",
            "    set terminal png size 1200,%d noenhanced" % height,
            "}",
            "set output %s" % gnuplot_text(output),
            "set xdata time",
            "set timefmt '%s'",
            "set format x '%H:%M:%S'",
            "set grid",
            "set autoscale xfix",
            "unset key",
            "set lmargin 12",
            "set rmargin 4",
            "set multiplot layout %d,1 title %s" % (len(panels), gnuplot_text(title)),
            "set xlabel ''",
        ]
        for number, (key, ylabel, log) in enumerate(panels):
            script.append("set ylabel %s" % gnuplot_text(ylabel))
            last = number == len(panels) - 1
            if last:
                script += ["set xlabel 'time (UTC)'",
                           "set key outside bottom center horizontal maxcolumns %d height 1" %
                           columns]
            if log:
                script.append("set logscale y")
            values = [v for name in names for _, v in hosts[name][key]]
            if values and min(values) == max(values):
                # A flat line still needs a visible range.
                low, high = ((values[0] / 2, values[0] * 2) if log else
                             (values[0] - 1, values[0] + 1))
                script.append("set yrange [%.9g:%.9g]" % (low, high))
            else:
                script.append("set autoscale y")
            plots = []
            for i, name in enumerate(names):
                path = files[(name, key)]
                style = "with linespoints pt 7 ps 0.3 lw 1.5 lc rgb '%s' title %s" % (
                    COLOURS[i % len(COLOURS)], gnuplot_text(name))
                if os.path.getsize(path):
                    plots.append("%s using 1:2 %s" % (gnuplot_text(path), style))
                elif last:
                    # In the key all the same, drawn nowhere.
                    plots.append("NaN %s" % style)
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
                        help="label matchers for every series, e.g. 'job=\"zel\"'")
    parser.add_argument("--tickwatch", nargs="+", default=[], metavar="FILE",
                        help="tickwatch monitor files of any hosts")
    parser.add_argument("--gap", type=parse_duration, metavar="SECONDS",
                        help="the longest time without a sample that a line spans (default: "
                        "four times its usual spacing, 30 s at least for tickwatch)")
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
    draw(hosts, args.output, args.title, args.gnuplot, args.gap)
    return 0


if __name__ == "__main__":
    sys.exit(main())
