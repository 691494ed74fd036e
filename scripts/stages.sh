# SPDX-License-Identifier: MIT
# Sourced by the project's scripts that run in stages, under `set -e`:
# `stage NAME` begins a stage with a heading, and the script ends with one
# line that says which stages passed, or in which one it stopped, written
# after the stages' own output (ctest's closing lines among it), whatever
# way the script ends.
stages_passed=() stages_current=""
stage() {
    [ -z "$stages_current" ] || stages_passed+=("$stages_current")
    stages_current=$1
    printf '\n=== %s ===\n' "$stages_current"
}
stages_summary() {
    local status=$? list="" name
    if [ "$status" -eq 0 ] && [ -n "$stages_current" ]; then
        stages_passed+=("$stages_current")
        stages_current=""
    fi
    for name in "${stages_passed[@]+"${stages_passed[@]}"}"; do
        list+=${list:+, }$name
    done
    if [ "$status" -eq 0 ]; then
        echo "${0##*/}: passed: ${list:-nothing}"
    else
        echo "${0##*/}: FAILED in ${stages_current:-the set-up} (status $status); passed before it: ${list:-nothing}"
    fi
}
trap stages_summary EXIT
