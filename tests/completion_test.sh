#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# completion_test.sh COMPLETION NAME: sources the bash completion of the
# program installed as NAME and completes command lines in a folder of the
# test's own: each case is the words typed, the last one being completed, and
# the completions expected, sorted.
set -u
completion=$1 name=$2
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/album" "$dir/data" "$dir/data/applications" "$dir/none"
: >"$dir/alpha.txt"
: >"$dir/data/applications/viewer.desktop"
: >"$dir/data/applications/editor.desktop"
export XDG_DATA_HOME=$dir/data XDG_DATA_DIRS=$dir/none
cd "$dir" || exit 1

# shellcheck source=/dev/null
. "$completion" || exit 1
failed=0 passed=0
registered=$(complete -p "$name" 2>&1)
if [[ $registered != "complete -F _start_complete $name" ]]; then
    echo "not registered for $name: $registered"
    failed=$((failed + 1))
fi

# complete EXPECTED WORD...: the completions of the last word.
complete_case()
{
    local expected=$1 got
    shift
    COMP_WORDS=("$name" "$@")
    COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    _start_complete "$name" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' ')
    if [[ $got == "$expected" ]]; then
        passed=$((passed + 1))
    else
        echo "FAIL: $name $* -> '$got', expected '$expected'"
        failed=$((failed + 1))
    fi
}

# Options, matched without regard to case.
complete_case "/machine /max /min" /m
complete_case "/ProgIDOpen" /prog
complete_case "/abovenormal /affinity" /A
complete_case "/?" "/?"
# The values of the options that take one; after it, options again.
complete_case "amd64 arm arm64 x86" /machine ""
complete_case "arm arm64" /b /MACHINE ar
complete_case "album" /d al
complete_case "" /node ""
complete_case "/wait" /node 1 /affinity 3 /wa
complete_case "editor viewer" /ProgIDOpen ""
# A title, given with its quotes, is no target.
complete_case "/wait" "'\"the title\"'" /wa
# The target and what follows it are files, even where they begin with a slash.
complete_case "album alpha.txt" /b al
complete_case "$dir/album $dir/alpha.txt" /b prog "$dir/al"
complete_case "$dir/album $dir/alpha.txt" /unix "$dir/al"
complete_case "$dir/album $dir/alpha.txt" /unix notes.txt "$dir/al"
complete_case "$dir/album $dir/alpha.txt" /exec prog "$dir/al"
complete_case "album alpha.txt" /progIDOpen viewer al
# Before the target, a word with a slash is an option, never a host path.
complete_case "" /b "$dir/al"

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
