#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each one for a bounded time, all at
# once (on fewer than 8 cores the parameter string's target first, alone),
# from its seed corpus in tests/fuzz/corpus/, with its dictionary
# (tests/fuzz/NAME.dict) and its own flags (tests/fuzz/NAME.options) where it
# has them. Fails on any finding: a
# target that ends with an error, or that leaves a crash, leak, time-out or
# out-of-memory file. Installs clang and its runtime when they are missing.
#
#   FUZZ_SECONDS    seconds per target (default 60)
#   FUZZ_BUILD_DIR  build directory (default build/fuzz, the preset's)
#   FUZZ_TARGETS    targets to run, by name without fuzz_ (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD_DIR:-build/fuzz}
case $build in /*) ;; *) build=$root/$build ;; esac
# The targets set what they read; a developer's diagnostics stay out.
unset MOSSDEBUG

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v ninja >/dev/null || need+=(ninja-build)
command -v clang++ >/dev/null || need+=(clang)
. "$root/scripts/install-missing.sh"
install_missing ${need[@]+"${need[@]}"}

# libFuzzer's runtime is in Debian's runtime package of the installed clang's
# version, in the runtime directory that clang itself names: one directory per
# target (libclang_rt.fuzzer.a) or, in the older layout, the architecture in
# the file's name.
runtime_dir=$(clang++ --print-runtime-dir)
arch=$(clang++ -print-target-triple)
arch=${arch%%-*}
if [ ! -f "$runtime_dir/libclang_rt.fuzzer.a" ] && [ ! -f "$runtime_dir/libclang_rt.fuzzer-$arch.a" ]; then
    clang_major=$(clang++ -dumpversion)
    install_missing "libclang-rt-${clang_major%%.*}-dev"
fi

if [ -n "${FUZZ_TARGETS:-}" ]; then
    read -r -a targets <<<"$FUZZ_TARGETS"
else
    targets=()
    for src in tests/fuzz/fuzz_*.cpp; do
        name=$(basename "$src" .cpp)
        targets+=("${name#fuzz_}")
    done
fi

cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/#/fuzz_}"

# One target's run. Its corpus is kept in the build directory between runs;
# its findings go to artifacts/, and its log to log.
run_target() {
    local name=$1 dir=$build/fuzz-run/$1
    local seeds=$root/tests/fuzz/corpus/$name dict=$root/tests/fuzz/$name.dict flags=$root/tests/fuzz/$name.options
    rm -rf "$dir/artifacts" "$dir/tmp" "$dir/last-input" "$dir/status" "$dir/log"
    mkdir -p "$dir/corpus" "$dir/artifacts" "$dir/tmp"
    local args=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1 -artifact_prefix="$dir/artifacts/")
    [ -f "$dict" ] && args+=(-dict="$dict")
    if [ -f "$flags" ]; then
        local more
        read -r -a more < <(grep -v '^#' "$flags" | tr '\n' ' ') || true
        args+=("${more[@]}")
    fi
    local rc=0
    TMPDIR=$dir/tmp FUZZ_LAST_INPUT=$dir/last-input \
        "$build/fuzz/fuzz_$name" "${args[@]}" "$dir/corpus" "$seeds" >"$dir/log" 2>&1 || rc=$?
    rm -rf "$dir/tmp"
    # A target that ended through _exit leaves no crash file: keep its last input.
    if [ "$rc" -ne 0 ] && [ -z "$(ls -A "$dir/artifacts")" ] && [ -f "$dir/last-input" ]; then
        local len
        len=$(head -c 16 "$dir/last-input" | tr -d ' \0')
        { tail -c +17 "$dir/last-input" | head -c "${len:-0}" >"$dir/artifacts/ended-$name"; } || true
    fi
    echo "$rc" >"$dir/status"
}

# All at once where the cores allow. On a small machine the parameter string's
# round trip, which wants the most inputs, first runs alone.
rest=()
for name in "${targets[@]}"; do
    if [ "$name" = cmdline ] && [ "$(nproc)" -lt 8 ]; then
        run_target "$name"
    else
        rest+=("$name")
    fi
done
for name in ${rest[@]+"${rest[@]}"}; do
    run_target "$name" &
done
wait

failed=0
for name in "${targets[@]}"; do
    dir=$build/fuzz-run/$name
    rc=$(cat "$dir/status" 2>/dev/null || echo "none")
    # In-process runs end with the final statistics; with -fork the last
    # progress line of the workers' totals counts.
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
    [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9]*\): cov:.*/\1/p' "$dir/log" | tail -n 1)
    findings=$(ls -A "$dir/artifacts")
    if [ "$rc" != 0 ] || [ -n "$findings" ]; then
        failed=1
        echo "fuzz_$name: FAILED (status $rc) after ${runs:-?} inputs; log $dir/log"
        for f in $findings; do echo "  finding: $dir/artifacts/$f"; done
        grep -E "ERROR|fuzz target:|runtime error" "$dir/log" | head -n 5 | sed 's/^/  /' || true
    else
        echo "fuzz_$name: ${runs:-?} inputs in ${seconds} s, no findings"
    fi
done
exit "$failed"
