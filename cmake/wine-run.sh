#!/bin/sh
# Usage: wine-run.sh PREFIX PROGRAM [ARGS...]
# Runs a 32-bit Windows program under Wine in PREFIX, creating the prefix on
# first use. Creation is serialised, so parallel tests can share one prefix.
# The prefix gets the null display driver: there is no display here, and
# without a driver Wine cannot create even a hidden window.
set -e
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
exec wine "$@"
