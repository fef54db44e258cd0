#!/usr/bin/env bash
# What it costs a program to take one timestamp: compile time, peak memory of
# the compiler and code added to the object, for one-line programs with each
# clock, compiled the same way in the same run. Prints a Markdown table.
#
#   bench/include_cost.sh [--runs N] [--cxx COMPILER] [--flags "FLAGS"]
#
# Best of N runs (default 5) for time and memory; the code is the sum of the
# object's .text sections, so inline functions it instantiated count too.
# Run it from anywhere; it uses the zel headers of this tree. zel's compiled
# mode is measured as a user of the installed library compiles: the headers
# with ZEL_COMPILED_LIB defined, and no library needed to compile.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=5
cxx=${CXX:-g++}
flags="-std=c++17 -O2"
while (($#)); do
    case $1 in
        --runs) runs=$2; shift 2 ;;
        --cxx) cxx=$2; shift 2 ;;
        --flags) flags=$2; shift 2 ;;
        *) echo "usage: $0 [--runs N] [--cxx COMPILER] [--flags FLAGS]" >&2; exit 2 ;;
    esac
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name|extra flags|source
programs=(
    "<chrono>, system_clock::now()||#include <chrono>
long long stamp() { return std::chrono::system_clock::now().time_since_epoch().count(); }"
    "<absl/time/clock.h>, absl::Now()||#include <absl/time/clock.h>
absl::Time stamp() { return absl::Now(); }"
    "zel <zel/clock.hpp>, zel::clock::now(), header-only||#include <zel/clock.hpp>
zel::clock::time_point stamp() { return zel::clock::now(); }"
    "zel <zel/time_provider.hpp>, get_file_time, header-only||#include <zel/time_provider.hpp>
bool stamp(zel::FILETIME* ft) { return zel::time_provider::instance().get_file_time(ft); }"
    "zel <zel/time_provider.hpp>, status(), header-only||#include <zel/time_provider.hpp>
zel::provider_status stamp() { return zel::time_provider::status(); }"
)
if grep -rqs ZEL_COMPILED_LIB "$here/include/zel"; then
    programs+=(
        "zel <zel/clock.hpp>, zel::clock::now(), compiled|-DZEL_COMPILED_LIB|#include <zel/clock.hpp>
zel::clock::time_point stamp() { return zel::clock::now(); }"
        "zel <zel/time_provider.hpp>, get_file_time, compiled|-DZEL_COMPILED_LIB|#include <zel/time_provider.hpp>
bool stamp(zel::FILETIME* ft) { return zel::time_provider::instance().get_file_time(ft); }"
        "zel <zel/time_provider.hpp>, status(), compiled|-DZEL_COMPILED_LIB|#include <zel/time_provider.hpp>
zel::provider_status stamp() { return zel::time_provider::status(); }"
    )
fi

echo "$($cxx --version | head -1), $flags, best of $runs, $(date -u +%Y-%m-%d)"
echo
echo "| program | compile | peak memory | code in the object |"
echo "|---|---|---|---|"
i=0
for entry in "${programs[@]}"; do
    name=${entry%%|*}
    rest=${entry#*|}
    extra=${rest%%|*}
    source=${rest#*|}
    i=$((i + 1))
    printf '%s\n' "$source" >"$work/p$i.cpp"
    best_time=""
    best_mem=""
    for ((r = 0; r < runs; r++)); do
        # shellcheck disable=SC2086
        /usr/bin/time -f "%e %M" -o "$work/t" $cxx $flags $extra -I"$here/include" \
            -c "$work/p$i.cpp" -o "$work/p$i.o"
        read -r t m <"$work/t"
        if [ -z "$best_time" ] || awk "BEGIN{exit !($t < $best_time)}"; then best_time=$t; fi
        if [ -z "$best_mem" ] || [ "$m" -lt "$best_mem" ]; then best_mem=$m; fi
    done
    code=$(size -A "$work/p$i.o" | awk '$1 ~ /^\.text/ {s += $2} END {print s + 0}')
    if [ "$code" -ge 10240 ]; then
        code_text="$(awk "BEGIN{printf \"%.0f KB\", $code / 1024}")"
    else
        code_text="$code B"
    fi
    echo "| $name | ${best_time} s | $((best_mem / 1024)) MB | $code_text |"
done
