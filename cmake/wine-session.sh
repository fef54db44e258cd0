#!/bin/sh
# Usage: wine-session.sh start|end [--arch win32|win64] PREFIX
# One Wine session for the many programs that tests run in PREFIX.
#
# Wine starts its own processes (the wineserver, services.exe and the rest,
# and explorer.exe for the desktop once a program makes a window) from the
# first program that needs them, and they keep that program's standard error
# open for as long as they run. A caller that waits for the end of that
# stream (CTest, a pipe) waits for them too, and forever if one of them never
# ends, as an explorer.exe does that was started suspended by a program that
# died before it resumed it. So "start" starts them first, from a keeper of
# its own detached from every caller's streams: a hidden notepad.exe that
# holds the desktop, so that no program of a test starts explorer.exe. The
# session stays until "end", which says which programs other than Wine's own
# are still running, if any (and then fails), and ends the session.
set -e
runner=$(dirname "$0")/wine-run.sh
action=$1
shift
arch=win32
if [ "$1" = --arch ]; then
    arch=$2
    shift 2
fi
prefix=$(mkdir -p "$1" && cd "$1" && pwd)
unset LD_PRELOAD

# The processes of this prefix's session: "PID COMMAND LINE" lines.
session_processes() {
    grep -lzxF "WINEPREFIX=$prefix" /proc/[0-9]*/environ 2>/dev/null | while read -r file; do
        dir=${file%/environ}
        printf "%s %s\n" "${dir#/proc/}" "$(tr '\0' ' ' 2>/dev/null <"$dir/cmdline")"
    done
}

case $action in
    start)
        exec 9>"$prefix/.session.lock"
        flock 9
        if session_processes | grep -q 'notepad\.exe'; then
            exit 0
        fi
        setsid "$runner" --arch "$arch" "$prefix" notepad.exe </dev/null >/dev/null 2>&1 9>&- &
        tries=0
        until session_processes | grep -q 'explorer\.exe /desktop'; do
            tries=$((tries + 1))
            if [ "$tries" -gt 1200 ]; then
                echo "wine-session.sh: no desktop in $prefix after 120 s" >&2
                exit 1
            fi
            sleep 0.1
        done
        ;;
    end)
        left=$(session_processes | grep -v -e ' C:\\windows\\' -e '/wineserver' -e ' start\.exe ' |
            sed 's/^[0-9]* //') || :
        if [ -n "$left" ]; then
            echo "wine-session.sh: still running in $prefix:" >&2
            printf "%s\n" "$left" | sed 's/^/    /' >&2
        fi
        WINEPREFIX=$prefix wineserver -k 2>/dev/null || :
        WINEPREFIX=$prefix wineserver -w 2>/dev/null || :
        [ -z "$left" ]
        ;;
    *)
        echo "usage: wine-session.sh start|end [--arch win32|win64] PREFIX" >&2
        exit 2
        ;;
esac
