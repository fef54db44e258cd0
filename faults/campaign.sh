#!/usr/bin/env bash
# Runs the fault campaign's rows with one build of zel_campaign, pinned to
# four processors, one heavy row at a time:
#   faults/campaign.sh BINARY [RUNS] [ROWS...]
# ROWS: slew stop forks exit-reads start (all but start by default). For
# exit-reads, give a binary built with -fsanitize=address; a read of freed
# memory then ends a child with a report.
set -euo pipefail
binary=$1
runs=${2:-10}
shift $(($# < 2 ? $# : 2))
rows=("$@")
((${#rows[@]})) || rows=(slew stop forks exit-reads)
pin=(taskset -c 0-3)

# Runs the harness pinned, $runs times over.
repeat() {
    for ((i = 1; i <= runs; i++)); do "${pin[@]}" "$binary" "$@"; done
}

for row in "${rows[@]}"; do
    case $row in
    slew)
        echo "== slew: +-500 ppm triangle of 1 s, 8 readers, 4 busy loops, 20 s, $runs runs"
        repeat readers --seconds 20 --readers 8 --busy 4 --slew-ppm 500 --slew-period 1
        ;;
    stop)
        echo "== stop: SIGSTOP for 10 s at 3 s, 8 readers, 16 s, $runs runs"
        repeat readers --seconds 16 --readers 8 --busy 0 --stop-at 3 --stop-for 10
        ;;
    forks)
        echo "== forks: 100 under callback churn"
        "${pin[@]}" "$binary" forks --forks 100 --guard-ms 1000
        ;;
    exit-reads)
        echo "== exit reads: $((2 * runs)) children"
        "${pin[@]}" "$binary" exit-reads --runs $((2 * runs))
        ;;
    start)
        echo "== start: defaults at nice 19 beside 4 busy processes, $runs runs"
        "${pin[@]}" "$binary" start --runs "$runs" --busy 4 --nice 19
        ;;
    *)
        echo "unknown row $row" >&2
        exit 2
        ;;
    esac
done
