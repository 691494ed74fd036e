#!/usr/bin/env bash
# Builds the host build's start when needed, then runs it with the arguments given.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -f "$top/build/host/build.ninja" ]; then
    (cd "$top" && cmake --preset host >/dev/null)
fi
cmake --build "$top/build/host" --target start >/dev/null
exec "$top/build/host/bin/start" "$@"
