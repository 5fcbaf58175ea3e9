#!/usr/bin/env bash
# The real window under Xvfb: its title and size (also on a display at
# 200 %), and the exit statuses of the ways the program ends.
#   window_smoke.sh VORLUNE_BINARY CLOSE_WINDOW_BINARY
set -uo pipefail
app=$(realpath "$1")
close_window=$(realpath "$2")
work=$(mktemp -d)
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

source "$(dirname "$0")/../support/xvfb.sh"
xvfb_pid=
holder=
trap 'kill $holder $xvfb_pid 2>/dev/null; rm -rf "$work"' EXIT
start_xvfb "$work" || exit 1
# No wsl on PATH: the bootstrap ends at once and the window stays open.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

start_app() {
    (cd "$work" && exec "$app" >"$work/out" 2>"$work/err") &
    pid=$!
    window=$(timeout 20 xdotool search --sync --name '^Vorlune$' | head -1)
}

wait_exit() {  # pid -> status, or 124 after 10 s
    for _ in $(seq 100); do
        kill -0 "$1" 2>/dev/null || { wait "$1"; return $?; }
        sleep 0.1
    done
    kill -KILL "$1"; wait "$1"; return 124
}

# Ctrl-C ends it with 0, and the lines written before survive in a file.
start_app
[ -n "$window" ] || fail "no window titled Vorlune"
if [ -n "$window" ]; then
    geometry=$(xwininfo -id "$window" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}')
    [ "$geometry" = "640x480" ] || fail "window is $geometry, not 640x480"
    xprop -id "$window" WM_NORMAL_HINTS | grep -q "program specified maximum size" && fail "window is not resizable"
fi
# Until both lines are written (bounded: a loaded machine may take a while).
for _ in $(seq 100); do
    grep -qx "Check wsl" "$work/out" && grep -q "^failed to run wsl --status: " "$work/err" && break
    sleep 0.1
done
kill -INT "$pid"
wait_exit "$pid"; status=$?
[ "$status" -eq 0 ] || fail "Ctrl-C ended with $status"
grep -qx "Check wsl" "$work/out" || fail "stdout lost on Ctrl-C: $(cat "$work/out")"
grep -q "^failed to run wsl --status: " "$work/err" || fail "stderr lost on Ctrl-C: $(cat "$work/err")"

# Closing the window ends it with 0.
start_app
sleep 0.5
"$close_window" Vorlune || fail "could not ask the window to close"
wait_exit "$pid"; status=$?
[ "$status" -eq 0 ] || fail "closing the window ended with $status"

# No display: the window shell fails.
(cd "$work" && DISPLAY= "$app" >/dev/null 2>"$work/err"); status=$?
[ "$status" -eq 1 ] || fail "no display ended with $status"
grep -q "^Error: " "$work/err" || fail "no 'Error: ' line: $(cat "$work/err")"

# Worker threads that cannot start: the runtime cannot be built.
(ulimit -s 4000000000 && cd "$work" && "$app" >/dev/null 2>"$work/err"); status=$?
[ "$status" -eq 101 ] || fail "a runtime that cannot start ended with $status"
grep -q "^Unable to create Runtime: " "$work/err" || fail "no 'Unable to create Runtime: ' line: $(cat "$work/err")"

# A display at 200 %: GLFW reads a content scale of 2 from Xft.dpi when it
# starts, and the window opens at twice its size in points.
# Xvfb resets, and forgets the resources, when its last client leaves: a
# client holds it open meanwhile.
xev -root >/dev/null 2>&1 &
holder=$!
echo "Xft.dpi: 192" | xrdb -merge
xrdb -query | grep -q "^Xft.dpi:.*192" || fail "xrdb did not set Xft.dpi"
start_app
if [ -n "$window" ]; then
    geometry=$(xwininfo -id "$window" | awk '/Width:/{w=$2} /Height:/{h=$2} END{print w "x" h}')
    [ "$geometry" = "1280x960" ] || fail "at Xft.dpi 192 the window is $geometry, not 1280x960"
else
    fail "no window titled Vorlune at Xft.dpi 192"
fi
kill -INT "$pid"
wait_exit "$pid"; status=$?
[ "$status" -eq 0 ] || fail "Ctrl-C at Xft.dpi 192 ended with $status"
kill "$holder"
wait "$holder" 2>/dev/null

if [ "$failures" -eq 0 ]; then echo "1 passed, 0 failed"; exit 0; fi
echo "0 passed, 1 failed"
exit 1
