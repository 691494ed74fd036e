#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# start_script_test.sh SOURCE_DIR: scripts/start.sh, on a tree of the test's
# own with the project's presets and a program of a few lines, shows a failed
# configure or build on standard error with its status, and is quiet when the
# build succeeds.
set -u
source_dir=$1
tree=$(mktemp -d) || exit 1
trap 'rm -rf "$tree"' EXIT
mkdir "$tree/scripts"
cp "$source_dir/scripts/start.sh" "$tree/scripts/"
cp "$source_dir/CMakePresets.json" "$tree/"
failed=0 passed=0

# check WHAT STATUS OUT ERR_PATTERN ARG...: runs the script with ARG...
check() {
    local what=$1 status=$2 out=$3 err_pattern=$4 got_out got_err got_status=0
    shift 4
    got_out=$("$tree/scripts/start.sh" "$@" 2>"$tree/err") || got_status=$?
    got_err=$(cat "$tree/err")
    if [[ $got_status -ne $status || $got_out != "$out" || ! $got_err =~ $err_pattern ]]; then
        echo "FAIL: $what: status $got_status (want $status), out '$got_out' (want '$out'), err:"
        echo "$got_err"
        failed=$((failed + 1))
    else
        passed=$((passed + 1))
    fi
}

project() {
    printf 'cmake_minimum_required(VERSION 3.25)\nproject(t C)\n%s\n' "$1" >"$tree/CMakeLists.txt"
}
program='add_executable(start main.c)
set_target_properties(start PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)'

project 'message(FATAL_ERROR "the configure fails here")'
check "a failed configure" 1 "" "the configure fails here" /?

project "$program"
printf '#error the build fails here\n' >"$tree/main.c"
check "a failed build" 1 "" "main\\.c.*the build fails here" /?

printf '#include <stdio.h>\nint main(int c, char **v) { printf("%%d %%s\\n", c, v[1]); return 7; }\n' >"$tree/main.c"
check "a build that succeeds" 7 "2 /?" "^$" /?
check "a build that is up to date" 7 "2 x" "^$" x

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
