#!/usr/bin/env bash
# Installs what is missing, builds every leg and runs every test:
#   native with g++ (assertions on), the compiled library, clang,
#   AddressSanitizer + UBSan, ThreadSanitizer, 32-bit and 64-bit Windows
#   under Wine, 64-bit ARM Linux under qemu-aarch64, the Windows commands
#   of docs/building.md as written, and a release
#   build with a smoke run of the benchmarks, after a check that every
#   source follows .clang-format. Each leg's tests
#   include the package consumer (find_package, add_subdirectory and
#   pkg-config). Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ZEL_TEST_JOBS:-4}

packages=(cmake g++ clang make python3 pkgconf googletest libgtest-dev libgmock-dev
          libc++-dev prometheus systemd prometheus-cpp-dev
          libbenchmark-dev libabsl-dev libspdlog-dev libfmt-dev gnuplot-nox
          g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix wine wine32:i386 wine64
          gcc-i686-linux-gnu clang-format git
          g++-aarch64-linux-gnu qemu-user)
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    echo "== installing: ${missing[*]}"
    $sudo dpkg --add-architecture i386
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# chrony for the end-to-end test of the clock's error, taken out of Debian's
# package and never installed: installing would start a daemon that
# disciplines this machine's clock. The test runs it with -x only.
chrony_root=$PWD/build/chrony
daemon=$chrony_root/usr/sbin/chronyd  # its test starts it with -x, and only so
if [ ! -x "$daemon" ]; then
    mkdir -p "$chrony_root/download"
    if (cd "$chrony_root/download" && apt-get download chrony >/dev/null 2>&1); then
        dpkg-deb -x "$(ls "$chrony_root"/download/chrony_*.deb | head -1)" "$chrony_root"
    else
        echo "== chrony's package could not be fetched: the chrony test is left out"
    fi
fi
if [ -x "$daemon" ]; then
    export ZEL_CHRONY_DAEMON=$daemon
fi

echo "== format: every C and C++ source as .clang-format has it"
git ls-files -z '*.c' '*.cpp' '*.h' '*.hpp' | xargs -0 clang-format --dry-run --Werror

leg() {
    local preset=$1
    echo "== $preset: configure and build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)"
    echo "== $preset: test"
    ctest --preset "$preset" -j "$jobs"
}

leg native
leg compiled
leg clang
leg asan
leg tsan
leg mingw32
leg mingw64
leg aarch64

echo "== docs/building.md: the Windows commands as written, 32- and 64-bit"
bash scripts/readme_wine.sh

echo "== benchmarks: build and smoke run"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)"
if [ -x build/release/bench/zel_bench ]; then
    build/release/bench/zel_bench --benchmark_min_time=0.01 >/dev/null
fi
if [ -x build/release/bench/zel_host_bench ]; then
    build/release/bench/zel_host_bench --processes 4 --seconds 0.5 --upkeep-seconds 0.5 \
        --kills 1 >/dev/null
fi
if [ -x build/release/faults/zel_host_faults ]; then
    build/release/faults/zel_host_faults truncate >/dev/null
fi
if [ -x build/release/bench/zel_accuracy ]; then
    build/release/bench/zel_accuracy --self-check >/dev/null
    build/release/bench/zel_accuracy --seconds 3 >/dev/null
fi
echo "== all legs passed"
