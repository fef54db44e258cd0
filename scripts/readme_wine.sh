#!/usr/bin/env bash
# Runs the Windows commands of docs/building.md as they are written: the
# block of build and wine-run.sh lines under "Windows and Wine". Each tickwatch.exe runs
# for a few seconds, is stopped by Ctrl-C (SIGINT) and must have written
# both files, with at least one synchronisation; the files are then removed.
# Each runs in a Wine session of its own, with no terminal for its input, so
# that the runner tells a death in Wine's teardown after tickwatch has ended
# (its line is shown) from a failure.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${ZEL_README_RUN_SECONDS:-15}
doc=docs/building.md

# The fenced sh block that holds wine-run.sh, its continuation lines joined.
commands=$(awk '
    /^```sh$/ { inside = 1; block = ""; next }
    /^```$/ { if (inside && block ~ /wine-run\.sh/) printf "%s", block; inside = 0; next }
    inside { block = block $0 "\n" }
' "$doc" | sed -e ':a' -e '/\\$/N; s/\\\n */ /; ta' | grep -v '^\s*#' | grep -v '^\s*$')
if [ -z "$commands" ]; then
    echo "$doc has no block of Windows commands" >&2
    exit 1
fi

# The prefix and the architecture of a wine-run.sh command, as "ARCH PREFIX".
session_of() {
    local words arch=win32 i=0
    read -r -a words <<<"$(eval "echo $1")"
    while [[ ${words[i]} != *wine-run.sh ]]; do i=$((i + 1)); done
    for ((i = i + 1; i < ${#words[@]}; i++)); do
        case ${words[i]} in
            --arch) arch=${words[i + 1]}; i=$((i + 1)) ;;
            --*) i=$((i + 1)) ;;
            *) break ;;
        esac
    done
    echo "$arch ${words[i]}"
}

runs=0
while IFS= read -r command; do
    echo "== $doc: $command"
    case $command in
        *wine-run.sh*)
            # In a Wine session of its own, so that Wine's processes do not
            # hold the output that is read here (cmake/wine-session.sh).
            read -r arch prefix <<<"$(session_of "$command")"
            cmake/wine-session.sh start --arch "$arch" "$prefix"
            before=$(ls -- *_data_*.log 2>/dev/null || true)
            status=0
            out=$(timeout --preserve-status -s INT "$seconds" bash -c "$command" </dev/null 2>&1) ||
                status=$?
            if ! cmake/wine-session.sh end --arch "$arch" "$prefix" && [ "$status" -eq 0 ]; then
                status=1
            fi
            made=$(comm -13 <(echo "$before") <(ls -- *_data_*.log 2>/dev/null || true))
            synch=$(echo "$made" | grep _synch_data_ || true)
            rm -f -- $made
            if [ "$status" -ne 0 ] || ! grep -q "Collecting data" <<<"$out" || [ -z "$synch" ]; then
                echo "FAILED (exit $status): $out" >&2
                exit 1
            fi
            # A death in Wine's teardown after tickwatch had ended, told apart.
            grep "^wine-run.sh: Wine's teardown" <<<"$out" || true
            runs=$((runs + 1))
            ;;
        *)
            bash -c "$command" >/dev/null
            ;;
    esac
done <<<"$commands"
# Both architectures, each with its own preset's build.
for arch in mingw32 mingw64; do
    if ! grep -q -- "--preset $arch .*--target zel_tick_clock" <<<"$commands" ||
        ! grep -q "wine-run.sh.*build/$arch/.*tickwatch.exe" <<<"$commands"; then
        echo "$doc does not say how to build and run tickwatch.exe for $arch" >&2
        exit 1
    fi
done
if ! grep -q -- "wine-run.sh --arch win64 .*build/mingw64/" <<<"$commands"; then
    echo "$doc runs the 64-bit program without --arch win64" >&2
    exit 1
fi
echo "== $doc: $runs Windows runs as written"
