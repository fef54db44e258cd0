#!/bin/sh
# Usage: wine-run.sh [--arch win32|win64] [--tick-clock DIR] PREFIX PROGRAM [ARGS...]
# Runs a Windows program under Wine in PREFIX (32-bit unless --arch win64
# says otherwise), creating the prefix on first use. Creation is serialised,
# so parallel tests can share one prefix. The prefix gets the null display
# driver: there is no display here, and without a driver Wine cannot create
# even a hidden window.
#
# --tick-clock DIR preloads the tick-clock library built in DIR (see
# tests/wine/tick_clock.c) into Wine's processes, so that their system time
# steps by whole ticks as on Windows, and exports ZEL_TICK_CLOCK=DIR so that
# the tests know they were promised tick edges. ld.so expands $LIB to
# lib/i386-linux-gnu in Wine's 32-bit processes and to lib/x86_64-linux-gnu
# in 64-bit ones. For a 32-bit prefix DIR holds an empty 64-bit library,
# which the shell scripts of wine and wineserver load without effect and
# without a "wrong ELF class"; for a 64-bit prefix both are the tick clock.
set -e
arch=win32
tick_clock=
while :; do
    case $1 in
        --arch) arch=$2; shift 2 ;;
        # Absolute, as every process that Wine starts resolves it afresh.
        --tick-clock) tick_clock=$(cd "$2" && pwd); shift 2 ;;
        *) break ;;
    esac
done
prefix=$1
shift
WINEPREFIX=$prefix
WINEARCH=$arch
WINEDEBUG=-all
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
exec "$wine" "$@"
