# Sourced by the scripts that need a screen.
#
#   start_xvfb DIR   starts Xvfb on a display number that the server picks
#                    itself (so two never clash), waits until it accepts
#                    clients, exports DISPLAY and sets xvfb_pid; its log and
#                    number go into DIR. Returns 1 when it did not start.
start_xvfb() {
    local dir=$1
    : >"$dir/display"
    # Started from DIR so that it holds no other folder open.
    (cd "$dir" && exec Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1) &
    xvfb_pid=$!
    for _ in $(seq 100); do
        [ -s "$dir/display" ] && break
        sleep 0.1
    done
    if [ ! -s "$dir/display" ]; then
        echo "Xvfb did not start: $(cat "$dir/xvfb.log")" >&2
        return 1
    fi
    export DISPLAY=:$(head -1 "$dir/display")
}
