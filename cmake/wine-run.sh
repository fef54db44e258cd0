#!/bin/sh
# Usage: wine-run.sh [--tick-clock DIR] PREFIX PROGRAM [ARGS...]
# Runs a 32-bit Windows program under Wine in PREFIX, creating the prefix on
# first use. Creation is serialised, so parallel tests can share one prefix.
# The prefix gets the null display driver: there is no display here, and
# without a driver Wine cannot create even a hidden window.
#
# --tick-clock DIR preloads the tick-clock library built in DIR (see
# tests/wine/tick_clock.c) into Wine's processes, so that their system time
# steps by whole ticks as on Windows, and exports ZEL_TICK_CLOCK=DIR so that
# the tests know they were promised tick edges. ld.so expands $LIB to
# lib/i386-linux-gnu in Wine's 32-bit processes and to lib/x86_64-linux-gnu
# in 64-bit ones (the shell scripts of wine and wineserver), where DIR holds
# an empty library; so those load nothing and print no "wrong ELF class".
set -e
tick_clock=
if [ "$1" = --tick-clock ]; then
    # Absolute, as every process that Wine starts resolves it afresh.
    tick_clock=$(cd "$2" && pwd)
    shift 2
fi
prefix=$1
shift
WINEPREFIX=$prefix
WINEARCH=win32
WINEDEBUG=-all
export WINEPREFIX WINEARCH WINEDEBUG
if [ ! -f "$prefix/system.reg" ]; then
    mkdir -p "$prefix"
    flock "$prefix/.create.lock" sh -c '[ -f "$WINEPREFIX/system.reg" ] || {
        wineboot --init >/dev/null 2>&1 &&
        wine reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d null /f >/dev/null 2>&1 &&
        wineserver -w; }'
fi
if [ -n "$tick_clock" ]; then
    # $LIB is for ld.so to expand, not the shell.
    LD_PRELOAD="$tick_clock/\$LIB/libzel_tick_clock.so${LD_PRELOAD:+ $LD_PRELOAD}"
    ZEL_TICK_CLOCK=$tick_clock
    export LD_PRELOAD ZEL_TICK_CLOCK
else
    unset ZEL_TICK_CLOCK
fi
exec wine "$@"
