#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the host build's start when needed, then runs it with the arguments
# given. The build is quiet when it succeeds; when the configure or the build
# fails, its output goes to standard error and the script ends with its status.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"

quietly() {
    local out status=0
    out=$("$@" 2>&1) || status=$?
    if [ "$status" -ne 0 ]; then
        printf '%s\n' "$out" >&2
        exit "$status"
    fi
}

if [ ! -f "$top/build/host/build.ninja" ]; then
    quietly cmake -S "$top" --preset host
fi
quietly cmake --build "$top/build/host" --target start
exec "$top/build/host/bin/start" "$@"
