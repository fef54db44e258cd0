#!/usr/bin/env bash
# Usage: wine_soak.sh [--runs N] [--busy N] [--logs DIR]
# The Windows legs of check.sh, N times in a row (default 20) with N busy
# loops beside (default 4): ctest of the mingw32 and the mingw64 presets
# (configured and built first) and the Windows commands of
# docs/building.md (readme_wine.sh). Keeps each leg's log in DIR (default a fresh one) and
# prints, for each leg, how many runs passed, how many failed, and how many
# deaths in Wine's teardown the runner told apart (its "wine-run.sh: Wine's
# teardown" lines), then the longest streak of runs without a failure. What
# a leg leaves running in a prefix is said and ended before the next.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=20
busy=4
logs=
while (($#)); do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --busy) busy=$2; shift 2 ;;
        --logs) logs=$2; shift 2 ;;
        *) echo "usage: $0 [--runs N] [--busy N] [--logs DIR]" >&2; exit 2 ;;
    esac
done
logs=${logs:-$(mktemp -d)}
mkdir -p "$logs"
legs=(mingw32 mingw64 readme)
for preset in mingw32 mingw64; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)" >/dev/null
done

loops=()
trap '((${#loops[@]})) && kill "${loops[@]}" 2>/dev/null' EXIT
for ((i = 0; i < busy; i++)); do
    (while :; do :; done) &
    loops+=($!)
done

declare -A passed failed told
streak=0 longest=0
for ((run = 1; run <= runs; run++)); do
    clean=1
    for leg in "${legs[@]}"; do
        log=$logs/run$run.$leg.log
        status=0
        # The runner's lines are in what each program wrote: for a ctest leg
        # that is CTest's log of the tests, kept beside the console's.
        said=$log
        if [ "$leg" = readme ]; then
            bash scripts/readme_wine.sh >"$log" 2>&1 || status=$?
        else
            ctest --preset "$leg" -j 4 >"$log" 2>&1 || status=$?
            said=$logs/run$run.$leg.tests.log
            cp "build/$leg/Testing/Temporary/LastTest.log" "$said"
        fi
        notes=$(grep -c "^wine-run.sh: Wine's teardown" "$said" || true)
        told[$leg]=$((${told[$leg]:-0} + notes))
        if ((status)); then
            failed[$leg]=$((${failed[$leg]:-0} + 1))
            clean=0
            echo "run $run: $leg failed (exit $status), log $log"
        else
            passed[$leg]=$((${passed[$leg]:-0} + 1))
        fi
        for preset in mingw32 mingw64; do
            prefix=$PWD/build/$preset/wineprefix
            [ -d "$prefix" ] || continue
            if ! WINEPREFIX=$prefix timeout 20 wineserver -w 2>/dev/null; then
                echo "run $run: after $leg, Wine's session in $prefix had not ended; ended now"
                WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
            fi
        done
    done
    if ((clean)); then
        streak=$((streak + 1))
        ((streak > longest)) && longest=$streak
    else
        streak=0
    fi
done

echo "The Windows legs, $runs runs, $busy busy loops beside, $(date -u +%F); logs in $logs"
printf '%-8s %6s %6s %26s\n' leg passed failed "Wine teardown deaths told"
for leg in "${legs[@]}"; do
    printf '%-8s %6d %6d %26d\n' "$leg" "${passed[$leg]:-0}" "${failed[$leg]:-0}" \
        "${told[$leg]:-0}"
done
echo "longest run of runs without a failure: $longest of $runs"
