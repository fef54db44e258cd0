#!/usr/bin/env bash
# Usage: wine_teardown.sh [--runs N] [--busy N] [--modes "M..."] BUILD_DIR
# Runs tests/wine/exit_race.exe (a Windows program without zel) of a mingw
# build under Wine, every mode once a round, the modes of a round side by
# side, for N rounds (default 100) with N busy loops beside (default 4).
# Each round has a Wine session of its own, so that its first program
# starts Wine's own processes. Prints a table of how the runs ended:
#   clean        the status the program returned, nothing else
#   teardown     the program had ended, then Wine's teardown died
#                (wine-run.sh's exit record told it apart)
#   before end   died, or ended otherwise, before the program had ended
#   hung         still running after 120 s
# and how many sessions were left running (a process of Wine's that never
# ends, such as an explorer.exe that was started suspended).
set -euo pipefail
# Job control: the runs below get SIGINT as a terminal's Ctrl-C would give it.
set -m
cd "$(dirname "$0")/.."
runs=100
busy=4
modes="starting running stopped joined ctrl-c kill"
while [ $# -gt 1 ]; do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --busy) busy=$2; shift 2 ;;
        --modes) modes=$2; shift 2 ;;
        *) break ;;
    esac
done
build=$(cd "$1" && pwd)
program=$build/tests/wine/exit_race.exe
preloads=$build/tests/wine/tick_clock
# The prefix's architecture, as the build's tests give it to the runner.
arch=$(grep -o '"--arch" "win[0-9]*"' "$build/tests/wine/CTestTestfile.cmake" | head -n 1 |
    sed 's/.*"\(win[0-9]*\)"/\1/')
arch=${arch:-win32}
if [ ! -f "$program" ] || [ ! -d "$preloads" ]; then
    echo "no $program or $preloads: build the targets exit_race and zel_tick_clock" >&2
    exit 1
fi
prefix=$build/teardown-prefix
work=$(mktemp -d)
loops=()
cleanup() {
    ((${#loops[@]})) && kill "${loops[@]}" 2>/dev/null
    WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
for ((i = 0; i < busy; i++)); do
    (while :; do :; done) &
    loops+=($!)
done

# One run of MODE; prints its verdict.
run_one() {
    local mode=$1 out=$work/$1.$2
    local args=("$mode" 3)
    [ "$mode" = kill ] && args=(kill $((RANDOM % 600)))
    local expected=3
    [ "$mode" = kill ] && expected=0
    cmake/wine-run.sh --arch "$arch" --exit-record "$preloads" "$prefix" "$program" "${args[@]}" \
        </dev/null >"$out.out" 2>"$out.err" &
    local pid=$! waited=0 status=0
    while kill -0 "$pid" 2>/dev/null; do
        if [ "$mode" = ctrl-c ] && grep -qs waiting "$out.out"; then
            kill -INT "$pid" 2>/dev/null || true
            mode=ctrl-c-sent
        fi
        if ((waited >= 1200)); then
            pkill -KILL -P "$pid" 2>/dev/null || true
            kill -KILL "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
            echo hung
            return
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    wait "$pid" || status=$?
    # The verdict, then what the run said: its status, its last lines.
    local said="status $status, $(tail -n 2 "$out.out" "$out.err" 2>/dev/null | grep -v '^==>' |
        grep . | tr '\n' ' ' | cut -c1-160)"
    if grep -q "^wine-run.sh: Wine's teardown" "$out.err"; then
        echo "teardown $said"
    elif [ "$status" -eq "$expected" ] && grep -q "^ended $expected" "$out.out"; then
        echo clean
    else
        echo "before-end $said"
    fi
}

declare -A count
examples=()
sessions_left=0
for ((round = 1; round <= runs; round++)); do
    runs_of_round=()
    for mode in $modes; do
        run_one "$mode" "$round" >"$work/verdict.$mode" &
        runs_of_round+=($!)
    done
    wait "${runs_of_round[@]}"
    for mode in $modes; do
        read -r verdict said <"$work/verdict.$mode" || verdict=hung
        count[$mode.$verdict]=$((${count[$mode.$verdict]:-0} + 1))
        if [ -n "$said" ] && ((${#examples[@]} < 12)); then
            examples+=("$mode, $verdict: $said")
        fi
    done
    if ! WINEPREFIX=$prefix timeout 30 wineserver -w; then
        sessions_left=$((sessions_left + 1))
        WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
    fi
done

echo "exit_race under Wine ($arch), $runs rounds, $busy busy loops beside, $(date -u +%F)"
printf '%-10s %6s %6s %9s %11s %5s\n' mode runs clean teardown "before end" hung
for mode in $modes; do
    printf '%-10s %6d %6d %9d %11d %5d\n' "$mode" "$runs" "${count[$mode.clean]:-0}" \
        "${count[$mode.teardown]:-0}" "${count[$mode.before-end]:-0}" "${count[$mode.hung]:-0}"
done
echo "sessions left running after their round: $sessions_left of $runs"
((${#examples[@]})) && printf '  %s\n' "${examples[@]}"
exit 0
