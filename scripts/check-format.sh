#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that every tracked C and C++ source is laid out as .clang-format
# says, and lists the files that are not (status 1). With --fix, formats
# those files in place instead. The generated case mapping table is left as
# its generator writes it. CLANG_FORMAT names another clang-format binary.
set -euo pipefail
cd "$(dirname "$0")/.."

fix=0
case "${1-}" in
    "") ;;
    --fix) fix=1 ;;
    *) echo "usage: $0 [--fix]" >&2; exit 2 ;;
esac
clang_format="${CLANG_FORMAT:-clang-format}"
command -v "$clang_format" >/dev/null || { echo "check-format: $clang_format not found" >&2; exit 2; }

# Generated files, formatted by what generates them.
generated='^host/internal/case_table\.inc$'

unformatted=()
while IFS= read -r -d '' f; do
    [[ "$f" =~ $generated ]] && continue
    "$clang_format" --style=file "$f" | cmp -s "$f" - || unformatted+=("$f")
done < <(git ls-files -z -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' '*.inc')

[ ${#unformatted[@]} -eq 0 ] && exit 0
if [ "$fix" -eq 1 ]; then
    "$clang_format" --style=file -i "${unformatted[@]}"
    printf 'formatted: %s\n' "${unformatted[@]}"
    exit 0
fi
printf 'not formatted: %s\n' "${unformatted[@]}" >&2
echo "check-format: ${#unformatted[@]} file(s); scripts/check-format.sh --fix formats them" >&2
exit 1
