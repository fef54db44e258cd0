#!/usr/bin/env bash
# Usage: wine_run_test.sh RUNNER... -- PRELOAD_DIR FAULT_DIR PREFIX EXIT_RACE
# How cmake/wine-run.sh (RUNNER..., its options before the prefix) ends for
# each way a Windows program can end: a death in Wine's teardown after the
# program has ended is told apart and the program's status stands; a death
# before that, or any death without the exit record, is passed on as it is.
# The teardown deaths come from teardown_fault.c, preloaded from FAULT_DIR.
set -uo pipefail
# Job control, so that the runner started in the background may take SIGINT.
set -m
runner=()
while [ "$1" != -- ]; do
    runner+=("$1")
    shift
done
shift
preloads=$1 faults=$2 prefix=$3 program=$4
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failures=0

# run NAME RECORD FAULT ENDING ARGS...: RECORD yes or no (--exit-record);
# FAULT SEGV, KILL, EXIT1 or -; ENDING "exit", "kill" (SIGKILL once it
# waits) or "ctrl-c" (SIGINT to the runner once it waits). Sets status and
# the files $out/stdout and $out/stderr.
run() {
    local name=$1 record=$2 fault=$3 ending=$4
    shift 4
    local options=()
    [ "$record" = yes ] && options=(--exit-record "$preloads")
    : >"$out/stdout"
    LD_PRELOAD="$faults/\$LIB/libzel_teardown_fault.so" ZEL_TEST_FAULT=$fault \
        ZEL_TEST_FAULT_IN=exit_race "${runner[@]}" "${options[@]}" "$prefix" "$program" "$@" \
        </dev/null >"$out/stdout" 2>"$out/stderr" &
    local pid=$!
    if [ "$ending" != exit ]; then
        local tries=0
        until grep -q waiting "$out/stdout" || ((tries++ > 600)); do sleep 0.1; done
        if [ "$ending" = kill ]; then
            pkill -KILL -P "$pid"
        else
            kill -INT "$pid"
        fi
    fi
    status=0
    wait "$pid" || status=$?
}

# expect NAME STATUS TOLD: the runner's status, and whether it told of a
# death in Wine's teardown (yes or no).
expect() {
    local name=$1 want=$2 told=$3 said=no
    grep -q "^wine-run.sh: Wine's teardown died" "$out/stderr" && said=yes
    if [ "$status" -ne "$want" ] || [ "$said" != "$told" ]; then
        echo "FAILED: $name: status $status (want $want), told of Wine's teardown: $said" \
            "(want $told)"
        sed 's/^/    /' "$out/stdout" "$out/stderr"
        failures=$((failures + 1))
    else
        echo "ok: $name: status $status"
        [ "$said" = no ] || sed -n "s/^wine-run.sh: /    wine-run.sh: /p" "$out/stderr"
    fi
}

cases=(
    # name                                     record fault ending  args       status told
    "ended with 0                               yes   -     exit    joined,0   0      no"
    "ended with 3                               yes   -     exit    joined,3   3      no"
    "SIGSEGV in Wine's teardown after 0         yes   SEGV  exit    joined,0   0      yes"
    "SIGKILL in Wine's teardown after 3         yes   KILL  exit    joined,3   3      yes"
    "Wine's own error in its teardown after 0   yes   EXIT1 exit    joined,0   0      yes"
    "killed before its end                      yes   -     kill    forever    137    no"
    "Ctrl-C passed on, then 5                   yes   -     ctrl-c  ctrl-c,5   5      no"
    "SIGSEGV in the teardown, no exit record    no    SEGV  exit    joined,0   139    no"
)
for c in "${cases[@]}"; do
    read -r -a words <<<"$c"
    n=${#words[@]}
    told=${words[n - 1]} want=${words[n - 2]} args=${words[n - 3]} ending=${words[n - 4]}
    fault=${words[n - 5]} record=${words[n - 6]}
    name=${words[*]:0:n-6}
    IFS=, read -r -a program_args <<<"$args"
    run "$name" "$record" "$fault" "$ending" "${program_args[@]}"
    expect "$name" "$want" "$told"
done
# A process that the program leaves behind with its output, as Wine's own
# background processes are, must not hold the runner's streams: the caller
# (CTest, a pipe) waits for their end. The child lingers 20 s.
started=$SECONDS
"${runner[@]}" --exit-record "$preloads" "$prefix" "$program" leave 20000 </dev/null 2>&1 | cat >"$out/stdout"
took=$((SECONDS - started))
if [ "$took" -ge 15 ] || ! grep -q "ended 0" "$out/stdout"; then
    echo "FAILED: a child left with the output: the runner's streams stayed open ${took} s"
    sed 's/^/    /' "$out/stdout"
    failures=$((failures + 1))
else
    echo "ok: a child left with the output: the runner's streams closed after ${took} s"
fi
# The child is the test's to end, before the session's end looks for leftovers.
pkill -KILL -f 'exit_race\.exe linger' 2>/dev/null || :
while pgrep -f 'exit_race\.exe linger' >/dev/null; do sleep 0.1; done

if ((failures)); then
    echo "[  FAILED  ] $failures of $((${#cases[@]} + 1)) ends"
    exit 1
fi
echo "[  PASSED  ] $((${#cases[@]} + 1)) ends"
