#!/bin/sh
# Usage: wine-run.sh [--arch win32|win64] [--tick-clock DIR] [--exit-record DIR]
#                    PREFIX PROGRAM [ARGS...]
# Runs a Windows program under Wine in PREFIX (32-bit unless --arch win64
# says otherwise), creating the prefix on first use. Creation is serialised,
# so parallel tests can share one prefix. The prefix gets the null display
# driver: there is no display here, and without a driver Wine cannot create
# even a hidden window. ZEL_WINEDEBUG, when set, is Wine's WINEDEBUG (for
# example +seh,+process); else Wine says nothing of its own.
#
# --tick-clock DIR preloads the tick-clock library built in DIR (see
# tests/wine/tick_clock.c) into Wine's processes, so that their system time
# steps by whole ticks as on Windows, and exports ZEL_TICK_CLOCK=DIR so that
# the tests know they were promised tick edges. ld.so expands $LIB to
# lib/i386-linux-gnu in Wine's 32-bit processes and to lib/x86_64-linux-gnu
# in 64-bit ones. For a 32-bit prefix DIR holds an empty 64-bit library,
# which the shell scripts of wine and wineserver load without effect and
# without a "wrong ELF class"; for a 64-bit prefix both are the tick clock.
#
# --exit-record DIR preloads the exit record built in DIR (see
# tests/wine/exit_record.c); --tick-clock DIR does too where DIR has one.
# With it, and a standard input that is not a terminal, this script stays
# the program's parent, passes SIGINT, SIGTERM and SIGHUP on to it, and
# learns the status the Windows program ended with. When the Linux process
# then ends otherwise (Wine's teardown died of a signal, or of its own
# error), the script says so on stderr, in a line that starts with
# "wine-run.sh: Wine's teardown", and ends with the program's status. A
# process that dies before the program has ended is passed on as it is. The
# program's output then goes through files that this script passes on, so
# that no process Wine starts from the program holds our streams open. On a
# terminal, or started with SIGINT ignored, the program takes this script's
# place, so that a Ctrl-C reaches it once.
set -e
arch=win32
tick_clock=
exit_record=
while :; do
    case $1 in
        --arch) arch=$2; shift 2 ;;
        # Absolute, as every process that Wine starts resolves it afresh.
        --tick-clock) tick_clock=$(cd "$2" && pwd); shift 2 ;;
        --exit-record) exit_record=$(cd "$2" && pwd); shift 2 ;;
        *) break ;;
    esac
done
prefix=$1
shift
WINEPREFIX=$prefix
WINEARCH=$arch
WINEDEBUG=${ZEL_WINEDEBUG:--all}
export WINEPREFIX WINEARCH WINEDEBUG
# A 64-bit program runs in wine64's own process: wine's 32-bit loader would
# start it apart, where a signal to this process (Ctrl-C) never reaches it.
wine=wine
if [ "$arch" = win64 ]; then
    wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
fi
if [ ! -f "$prefix/system.reg" ]; then
    mkdir -p "$prefix"
    flock "$prefix/.create.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || {
        WINEDEBUG=-all wineboot --init >/dev/null 2>&1 &&
        WINEDEBUG=-all wine reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f \
            >/dev/null 2>&1 &&
        wineserver -w; }'
fi
# $LIB is for ld.so to expand, not the shell.
preload=${LD_PRELOAD:-}
if [ -n "$tick_clock" ]; then
    preload="$tick_clock/\$LIB/libzel_tick_clock.so${preload:+ $preload}"
    ZEL_TICK_CLOCK=$tick_clock
    export ZEL_TICK_CLOCK
    if [ -z "$exit_record" ] && ls "$tick_clock"/lib/*/libzel_exit_record.so >/dev/null 2>&1; then
        exit_record=$tick_clock
    fi
else
    unset ZEL_TICK_CLOCK
fi
if [ -n "$exit_record" ]; then
    preload="$exit_record/\$LIB/libzel_exit_record.so${preload:+ $preload}"
fi
# SIGINT ignored on entry (a background job of a script) cannot be trapped
# here to pass it on; the program, which takes it itself, runs in our place.
ignored=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status 2>/dev/null || :)
case $ignored in
    *[2367abefABEF]) exit_record= ;;
esac
if [ -z "$exit_record" ] || [ -t 0 ]; then
    if [ -n "$preload" ]; then
        LD_PRELOAD=$preload
        export LD_PRELOAD
    fi
    exec "$wine" "$@"
fi

record=$(mktemp "${TMPDIR:-/tmp}/zel-wine-exit.XXXXXX")
output=$(mktemp "${TMPDIR:-/tmp}/zel-wine-output.XXXXXX")
errors=$(mktemp "${TMPDIR:-/tmp}/zel-wine-errors.XXXXXX")
trap 'rm -f "$record" "$output" "$errors"' EXIT
# The program writes to files that this script passes on as they grow, not
# to our own streams: a process that Wine starts from it (a wineserver,
# services.exe, a debugger) inherits only those files, so our caller, which
# waits for the end of our streams, never waits for such a process too.
LD_PRELOAD=$preload ZEL_WINE_EXIT_RECORD=$record "$wine" "$@" >"$output" 2>"$errors" &
pid=$!
tail -n +1 -s 0.2 --pid="$pid" -f "$output" &
passed_out=$!
tail -n +1 -s 0.2 --pid="$pid" -f "$errors" >&2 &
passed_err=$!
trap 'kill -INT $pid 2>/dev/null || :' INT
trap 'kill -TERM $pid 2>/dev/null || :' TERM
trap 'kill -HUP $pid 2>/dev/null || :' HUP
# A wait that a passed-on signal cuts short is taken up again: a child that
# is gone but not yet waited for can still be signalled.
while :; do
    status=0
    wait "$pid" || status=$?
    kill -0 "$pid" 2>/dev/null || break
done
# Each tail writes what is left and ends within 0.2 s of the program's end.
wait "$passed_out" "$passed_err" 2>/dev/null || :
ended=$(sed -n "s/^$pid \\([0-9]*\\)\$/\\1/p" "$record")
ended=${ended%%[!0-9]*}
if [ -n "$ended" ] && [ "$status" -ne "$ended" ]; then
    if [ "$status" -gt 128 ]; then
        signal=$(kill -l $((status - 128)) 2>/dev/null) || signal=$((status - 128))
        how="of signal $signal"
    else
        how="with exit status $status"
    fi
    echo "wine-run.sh: Wine's teardown died $how after $(basename "$1") had ended with" \
        "exit status $ended; that status stands" >&2
    status=$ended
fi
exit "$status"
