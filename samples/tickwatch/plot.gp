# One picture of a tickwatch run: stacked panels against time (UTC).
#
#   gnuplot -e "monitor='PC7_monitor_data_....log'; synch='PC7_synch_data_....log'" plot.gp
#
# Add out='name.png' to choose the picture's name; by default it goes next to
# the monitor file, with .png in place of .log. Add tolerance_us=<us> for a
# run with other settings than the defaults (the band the tuner works to:
# 0.75 of settings::tolerance_in_ns()). A run without a tuning round yet
# gives a picture that says so.

if (!exists("monitor") || !exists("synch")) {
    print "usage: gnuplot -e \"monitor='<monitor file>'; synch='<synch file>'[; out='<png>']\" plot.gp"
    exit status 2
}
if (!exists("out")) {
    out = (strlen(monitor) > 4 && monitor[strlen(monitor)-3:] eq ".log") \
        ? monitor[:strlen(monitor)-4].".png" : monitor.".png"
}

if (!exists("tolerance_us")) {
    tolerance_us = 37.5   # the defaults: 0.75 of the 50 us bound
}
fmt = "%Y-%m-%d %H:%M:%S"   # %S reads the milliseconds after the '.' as a fraction

set datafile separator ","

if (strstrt(GPVAL_TERMINALS, "pngcairo") > 0) {
    set terminal pngcairo size 1200,1600 font ",10" noenhanced
} else {
    set terminal png size 1200,1600 noenhanced
}

# Rows below the header line, which every file has from its creation on.
stats monitor using 0 nooutput
rounds = STATS_records - 1
stats synch using 0 nooutput
syncs = STATS_records - 1
if (rounds < 1 || syncs < 1) {
    set output out
    unset border
    unset tics
    unset key
    set label 1 sprintf("No tuning round in %s yet, and %d sync point%s in %s.", \
        monitor, syncs, syncs == 1 ? "" : "s", synch) at screen 0.5, screen 0.55 center font ",14"
    set label 2 "The first round comes about half a second after the start: let tickwatch run until its status line counts rounds." \
        at screen 0.5, screen 0.5 center font ",11"
    plot [0:1] [0:1] NaN notitle
    set output
    print "wrote ".out
    exit
}

# One time axis for all panels: the span of both files. stats needs this
# before time mode is switched on.
stats monitor skip 1 using (strptime(fmt, strcol(1))) nooutput
t_first = STATS_min
t_last = STATS_max
stats synch skip 1 using (strptime(fmt, strcol(1))) nooutput
t_first = (STATS_min < t_first) ? STATS_min : t_first
t_last = (STATS_max > t_last) ? STATS_max : t_last
# A single instant still needs a visible span.
margin = (t_last - t_first) * 0.02 + 0.5

# The files do not hold the counter's nominal frequency: the frequency panel
# measures from the first tuning round's.
stats monitor skip 1 every ::0::0 using 6 nooutput
nominal_hz = STATS_max
ppm(hz) = (hz - nominal_hz) / nominal_hz * 1e6
ns(ticks) = ticks / nominal_hz * 1e9

# The y range of a panel follows its data, except that a series that never
# changes (a frequency never corrected) still needs a range of some height.
pad(v) = (abs(v) > 0 ? abs(v) * 0.1 : 1)
y_range(lo, hi) = (lo < hi) ? "set autoscale y" : \
    sprintf("set yrange [%.17g:%.17g]", lo - pad(lo), hi + pad(hi))
stats monitor skip 1 using ($3 * 1e6) nooutput
drift_lo = STATS_min
drift_hi = STATS_max
stats monitor skip 1 using ($4 * 1e6) nooutput
drift_lo = (STATS_min < drift_lo) ? STATS_min : drift_lo
drift_hi = (STATS_max > drift_hi) ? STATS_max : drift_hi
# The band's edges are always in sight, however small the drift.
drift_lo = (drift_lo < -tolerance_us) ? drift_lo : -tolerance_us
drift_hi = (drift_hi > tolerance_us) ? drift_hi : tolerance_us
drift_pad = (drift_hi - drift_lo) * 0.08
stats monitor skip 1 using (ppm($6)) nooutput
ppm_lo = STATS_min
ppm_hi = STATS_max
stats synch skip 1 using (ns($7)) nooutput
ns_lo = STATS_min
ns_hi = STATS_max
stats synch skip 1 using 3 nooutput
inner_lo = STATS_min
inner_hi = STATS_max

set output out

set xdata time
set timefmt fmt
# Short runs need tenths of a second to tell the ticks apart.
set format x ((t_last - t_first) < 30 ? "%H:%M:%.1S" : "%H:%M:%S")
set xrange [t_first - margin : t_last + margin]
set grid
# Keys sit above their panel, right of the heading, clear of the data.
set key at graph 1, graph 1.15 right top horizontal samplen 2 noopaque nobox

set multiplot layout 5,1 title sprintf("tickwatch: %s and %s", monitor, synch) \
    margins 0.09, 0.91, 0.04, 0.95 spacing 0, 0.045

# Drift of the counter-based clock against the system clock. The shaded band
# is the tolerance, and a drift outside it leads to a frequency correction;
# the range reaches the band's edges and whatever lies beyond them.
set label 1 "Difference counter clock - system clock" at graph 0, graph 1.08 left font ",11"
set ylabel "difference (us)"
band = "#e6f2e6"
set object 1 rectangle from graph 0, first -tolerance_us to graph 1, first tolerance_us \
    behind clip fillcolor rgb band fillstyle solid 1.0 border lc rgb "#308030" dt 2
set yrange [drift_lo - drift_pad : drift_hi + drift_pad]
plot monitor skip 1 using 1:($4 * 1e6) with points pt 6 ps 0.8 lc rgb "#6060b0" title "raw", \
     '' skip 1 using 1:($3 * 1e6) with linespoints pt 7 ps 0.6 lw 2 lc rgb "#c03030" title "filtered", \
     NaN with boxes fillstyle solid 1.0 fc rgb band title sprintf("tolerance +-%.1f us", tolerance_us)
unset object 1

set label 1 sprintf("Counter frequency, offset from the first round's %.0f Hz (the files hold no nominal frequency)", nominal_hz) \
    at graph 0, graph 1.08 left font ",11"
set key off
set ylabel "ppm from the first round"
eval y_range(ppm_lo, ppm_hi)
plot monitor skip 1 using 1:(ppm($6)) with steps lw 2 lc rgb "#3060a0" notitle, \
     '' skip 1 using 1:(ppm($6)) with points pt 7 ps 0.6 lc rgb "#3060a0" notitle

# Each round predicts the delay until the drift reaches the tolerance; the
# tuner waits at least 10 ms and at most 10 s whatever the prediction. What it
# really waited is the time from that round to the next, drawn at the round
# that predicted it.
set label 1 "Delay until the next tuning round: predicted, and actual" at graph 0, graph 1.08 left font ",11"
set key on
set ylabel "delay (s)"
set autoscale y
set logscale y
round_before = NaN
plot monitor skip 1 using 1:($7 > 0 ? $7 : NaN) with linespoints pt 7 ps 0.6 lw 2 lc rgb "#c03030" title "filtered", \
     '' skip 1 using 1:($8 > 0 ? $8 : NaN) with points pt 6 ps 0.8 lc rgb "#6060b0" title "raw", \
     '' skip 1 using (round_start = round_before, round_before = timecolumn(1, fmt), round_start):(round_before - round_start) \
        with linespoints pt 5 ps 0.6 lw 1 lc rgb "#208020" title "actual", \
     0.01 with lines dt 2 lc rgb "#808080" title "10 ms / 10 s", \
     10 with lines dt 2 lc rgb "#808080" notitle
unset logscale y

set label 1 "Synchronisation accuracy: counter ticks divided by the nominal frequency" at graph 0, graph 1.08 left font ",11"
set key off
set ylabel "accuracy (ns)"
eval y_range(ns_lo, ns_hi)
plot synch skip 1 using 1:(ns($7)) with linespoints pt 7 ps 0.6 lc rgb "#a06020" notitle

set label 1 "Loops per synchronisation" at graph 0, graph 1.08 left font ",11"
set key on
set ylabel "inner loops"
set y2label "outer loops"
set y2tics
set y2range [0:*]
set ytics nomirror
set xlabel "time (UTC)"
eval y_range(inner_lo, inner_hi)
plot synch skip 1 using 1:3 with impulses lw 2 lc rgb "#3060a0" title "inner (left)", \
     '' skip 1 using 1:2 axes x1y2 with points pt 7 ps 0.8 lc rgb "#c03030" title "outer (right)"

unset multiplot
unset label 1
set output
print "wrote ".out
