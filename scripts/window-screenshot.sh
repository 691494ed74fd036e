#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Takes the picture of a new console's window in docs/window.png: start,
# from the host build, opens a titled window on a virtual X server of its
# own (Xvfb, with openbox) and xterm, and the whole screen is taken with
# ImageMagick's import. Needs xvfb, openbox, xterm, xdotool and imagemagick.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
start="${START:-$top/build/host/bin/start}"
out="${1:-$top/docs/window.png}"
work="$(mktemp -d)"
pids=()
cleanup() {
    for p in ${pids[@]+"${pids[@]}"}; do kill "$p" 2>/dev/null || true; done
    rm -rf "$work"
}
trap cleanup EXIT

# The server picks a free display and writes its number when it listens.
exec 9>"$work/display"
Xvfb -displayfd 9 -nolisten tcp -screen 0 800x500x24 >/dev/null 2>&1 &
pids+=($!)
exec 9>&-
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"
unset WAYLAND_DISPLAY
openbox >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done

cd "$work"
MOSSTERMINAL=xterm LANG=C.UTF-8 "$start" '"Build log"' /wait sh -c \
    'printf "start \"Build log\" /wait sh -c ...\n\nA console of its own: type a line and press Enter.\n> "; while [ ! -e go ]; do sleep 0.1; done' &
pids+=($!)
for _ in $(seq 100); do
    id="$(xdotool search --class xterm 2>/dev/null | head -n1)" || true
    [ -n "$id" ] && break
    sleep 0.1
done
[ -n "$id" ] || { echo "window-screenshot: no window appeared" >&2; exit 1; }
xdotool windowmove "$id" 40 40 >/dev/null
sleep 0.5 # the emulator draws its first frame
import -window root "$out"
: > go
wait "${pids[-1]}" || true
echo "window-screenshot: $out"
