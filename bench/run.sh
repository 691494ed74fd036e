#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmarks: builds the release build (build/release, or $BENCH_BUILD_DIR)
# and prints one table of medians and ratios of start against its peers, each
# taken from interleaved runs of the compared commands, with the goals.
# Arguments go to the runner: --only launch,search,shell,bare,log,image,window  --scale FACTOR
# (more or fewer rounds)  --tree DIR (where the PATH tree of the search lives).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$top/build/release}"

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v g++ >/dev/null || need+=(g++)
command -v timeout >/dev/null || need+=(coreutils)
[ -x /usr/bin/strace ] || need+=(strace)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
# The window group's X server, window manager and emulator (it is skipped without them).
command -v Xvfb >/dev/null || need+=(xvfb)
command -v openbox >/dev/null || need+=(openbox)
command -v xterm >/dev/null || need+=(xterm)
command -v xprop >/dev/null || need+=(x11-utils)
command -v xdotool >/dev/null || need+=(xdotool)
. "$top/scripts/install-missing.sh"
install_missing ${need[@]+"${need[@]}"}

log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! (cd "$top" && cmake --preset release -B "$build" &&
      cmake --build "$build" -j "$(( $(nproc) < 4 ? $(nproc) : 4 ))") >"$log" 2>&1; then
    cat "$log" >&2
    exit 1
fi
rm -f "$log"
trap - EXIT

# The Windows image, for the runner's row, when the cross toolchain is here.
image=()
if command -v x86_64-w64-mingw32-g++ >/dev/null &&
   (cd "$top" && cmake --preset windows >/dev/null && cmake --build --preset windows >/dev/null); then
    image=(--image "$top/build/windows/bin/start.exe")
fi

echo "start benchmarks, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) CPUs," \
     "$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //'), Linux $(uname -r)"
echo
exec "$build/bench/runner" ${image[@]+"${image[@]}"} "$@"
