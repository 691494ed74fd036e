#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# completion_test.sh COMPLETION NAME: sources the bash completion of the
# program installed as NAME, over bash-completion's own, and completes
# command lines in a folder of the test's own, with a PATH of the test's own:
# each case is the words typed, the last one being completed, and the
# completions expected, sorted. The options offered are the manual page's,
# and completing leaves no variable behind in the shell.
set -u
completion=$1 name=$2
page=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/docs/start.1
bash_completion=/usr/share/bash-completion/bash_completion
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/album" "$dir/data" "$dir/data/applications" "$dir/none" "$dir/bin"
: >"$dir/alpha.txt"
: >"$dir/data/applications/viewer.desktop"
: >"$dir/data/applications/editor.desktop"
# Along the test's PATH: two programs, and a file that is no program.
printf '#!/bin/sh\n' >"$dir/bin/tally"
printf '#!/bin/sh\n' >"$dir/bin/tabulate"
: >"$dir/bin/table.txt"
chmod +x "$dir/bin/tally" "$dir/bin/tabulate"
export XDG_DATA_HOME=$dir/data XDG_DATA_DIRS=$dir/none
cd "$dir" || exit 1

failed=0 passed=0
if [[ -r $bash_completion ]]; then
    # shellcheck source=/dev/null
    . "$bash_completion"
else
    echo "FAIL: bash-completion is not installed ($bash_completion): scripts/test.sh installs it"
    failed=$((failed + 1))
fi
# The command whose own arguments the cases complete.
complete -W "--total --table" tally
registered="" completed="" page_options="" left="" words="" variables_before=""
variables_before=$(compgen -v)
# shellcheck source=/dev/null
. "$completion" || exit 1
registered=$(complete -p "$name" 2>&1)
if [[ $registered != "complete -F _start_complete $name" ]]; then
    echo "not registered for $name: $registered"
    failed=$((failed + 1))
fi

# completions WORD...: completes the last word, and prints the completions
# sorted, on one line.
completions()
{
    COMP_WORDS=("$name" "$@")
    COMP_CWORD=$#
    COMP_LINE="${COMP_WORDS[*]}"
    COMP_POINT=${#COMP_LINE}
    set +u # as in a user's shell, which bash-completion expects
    PATH=$dir/bin _start_complete "$name" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    set -u
    printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd ' '
}

# complete EXPECTED WORD...: the completions of the last word.
complete_case()
{
    local expected=$1 got
    shift
    got=$(completions "$@")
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

# A command along PATH for the target, after the options, or after /exec;
# its own arguments through its own completion, also where its name is a path.
complete_case "tabulate tally" /b ta
complete_case "tally" /wait /low tal
complete_case "tabulate tally" /exec ta
complete_case "--table --total" /b tally --t
complete_case "--total" /exec tally --to
complete_case "--table" /unix "$dir/bin/tally" --tab
complete_case "--total" /b tally --table --to
# A host path is a file, never a command.
complete_case "" /unix ta

# Every option the manual page lists, and none else, matched without regard
# to case (the page writes /progIDOpen, the usage text /ProgIDOpen).
page_options=$(sed -n 's/^\.It //p' "$page" | grep -o 'Cm /[^ ]*' | sed 's/^Cm //' | tr '[:upper:]' '[:lower:]' | LC_ALL=C sort -u)
completed=$(completions / | tr '[:upper:] ' '[:lower:]\n' | LC_ALL=C sort -u)
if [[ -z $page_options || $completed != "$page_options" ]]; then
    echo "FAIL: the completed options are not the manual page's:"
    diff <(echo "$page_options") <(echo "$completed")
    failed=$((failed + 1))
else
    passed=$((passed + 1))
fi

# Nothing but bash's own completion variables is left in the shell, by
# sourcing or by completing (here, unlike in the cases, in this very shell).
for words in "/m" "/b ta" "/b tally --t" "/ProgIDOpen e" "/machine a" "/d al"; do
    # shellcheck disable=SC2086 # the words, split
    completions $words >/dev/null
done
left=$(comm -13 <(echo "$variables_before") <(compgen -v) | grep -v -e '^COMP_' -e '^COMPREPLY$' -e '^BASH_' -e '^_$')
if [[ -n $left ]]; then
    echo "FAIL: variables left in the shell: $left"
    failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
