#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# stages_test.sh SOURCE_DIR: a script in stages (scripts/stages.sh) prints a
# heading for each stage and ends with one line of what passed, after the
# stages' own output, when it passes and when a stage fails under `set -e`.
set -u
stages=$1/scripts/stages.sh
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
failed=0

# run_case NAME EXPECTED BODY: runs a script of that name whose stages are
# BODY, and compares what it prints and its status ("status N" last).
run_case() {
    local name=$1 expected=$2 body=$3 got
    printf 'set -euo pipefail\n. %q\n%s\n' "$stages" "$body" >"$dir/$name"
    got=$(bash "$dir/$name" 2>&1; echo "status $?")
    if [[ $got != "$expected" ]]; then
        printf 'FAIL: %s gave:\n%s\nexpected:\n%s\n' "$name" "$got" "$expected"
        failed=$((failed + 1))
    fi
}

run_case all.sh $'\n=== layout ===\nformatted\n\n=== host ===\n100% tests passed\nall.sh: passed: layout, host\nstatus 0' \
    $'stage layout\necho formatted\nstage host\necho "100% tests passed"'
run_case stops.sh $'\n=== layout ===\n\n=== host ===\nThe following tests FAILED:\nstops.sh: FAILED in host (status 8); passed before it: layout\nstatus 8' \
    $'stage layout\nstage host\necho "The following tests FAILED:"\n(exit 8)\nstage fuzz\necho never'
run_case early.sh $'early.sh: FAILED in the set-up (status 1); passed before it: nothing\nstatus 1' \
    $'false\nstage layout'

[[ $failed -eq 0 ]] && echo "3 cases passed"
[[ $failed -eq 0 ]]
