#!/usr/bin/env bash
# The whole Linux road, driven like a user: the real app in a real window under
# Xvfb, the wsl stand-in, the distribution archive and the Docker daemon that
# the bootstrap starts inside it on the socket /run/vorlune/docker.sock. All
# but the archive's build runs in a network namespace of its own (in_netns.sh),
# with its own loopback and Xvfb, and a mount namespace whose /run/vorlune is
# a scratch folder, so that neither clashes with another run. There nothing
# may listen on tcp, and only root may open the daemon's socket.
#   e2e_test.sh VORLUNE_BINARY WSL_BINARY BUILD_ARCHIVE_SCRIPT
#
# Starts, in one fresh working folder: a cold start (import, start the daemon,
# seed an image, Installed -> Run -> Instances), a start with the daemon up and
# a start with the daemon down. Prints the start-up figures; asserts no timing.
# The window is read from screenshots: frames (buttons, text fields) are blue,
# text is white, and the positions follow from the layout and ImGui's default
# font (ProggyClean 13 px, 7 px per glyph).
set -uo pipefail

app=$(realpath "$1")
wsl_dir=$(dirname "$(realpath "$2")")
build_archive=$(realpath "$3")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../support/xvfb.sh"
cache=${VORLUNE_ARCHIVE_CACHE:-/var/cache/vorlune/vorlune.tar.gz}
socket=/run/vorlune/docker.sock
tag=vorlune-e2e:latest

# Building the archive needs the network: it comes first, then the rest again
# in the namespace.
if [ -z "${VORLUNE_E2E_NETNS:-}" ]; then
    if [ ! -s "$cache" ]; then
        echo "e2e: no cached archive at $cache; building it"
        VORLUNE_ARCHIVE_CACHE=$cache bash "$build_archive" "$cache" || { echo "FAIL: cannot build the archive"; exit 1; }
    fi
    exec env VORLUNE_E2E_NETNS=1 unshare --mount --propagation private \
        bash "$here/../support/in_netns.sh" bash "$0" "$app" "$2" "$build_archive"
fi
# As the wsl stand-in would make it, should the machine have none yet.
mkdir -p -m 0700 /run/vorlune
mount -t tmpfs -o mode=0700,size=1m vorlune-e2e /run/vorlune || { echo "FAIL: no scratch /run/vorlune"; exit 1; }

# Layout: style padding, spacing and font sizes, and the left panel's width.
pad=8 spacing_x=8 spacing_y=4 frame_h=21 heading_h=22
central_x=$((200 + 6 + pad))               # left panel, its drag grip, the central padding
row0_y=$((pad + heading_h + spacing_y))    # first row under a page heading
nav_y() { echo $((pad + $1 * (frame_h + spacing_y))); }   # Store, Installed, Instances, Network
top=128                                    # every checked item sits above this line

work=$(mktemp -d /var/tmp/vorlune-e2e.XXXXXX)
run=$work/run
mkdir -p "$run" "$work/state" "$work/docker-config"
echo $$ >"$work/owner"
export XDG_STATE_HOME=$work/state DOCKER_CONFIG=$work/docker-config
unset DOCKER_HOST
export PATH="$wsl_dir:$PATH"

app_pid= xvfb_pid= window=
log() { echo "e2e: $*"; }
die() { echo "FAIL: $*"; exit 1; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }
ping_ok() { [ "$(curl -s --max-time 1 --unix-socket "$socket" http://localhost/_ping 2>/dev/null)" = OK ]; }
docker_cli() { docker -H "unix://$socket" "$@"; }

# The wsl processes that run a distribution's dockerd from a working folder:
# the app starts them from its folder, which tells ours apart from anyone else's.
daemon_wrappers() {
    local p
    for p in $(pgrep -x wsl); do
        [ "$(readlink "/proc/$p/cwd" 2>/dev/null)" = "$1" ] || continue
        tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null | grep -q ' dockerd ' && echo "$p"
    done
}

# dockerd, its containerd and the shims share the mount namespace wsl made.
namespace_members() {
    find /proc/[0-9]*/ns/mnt -maxdepth 0 -printf '%h %l\n' 2>/dev/null |
        awk -v ns="$1" '$2 == ns { split($1, p, "/"); print p[3] }'
}

# Processes whose working directory is DIR.
processes_in() {
    find /proc/[0-9]*/cwd -maxdepth 0 -printf '%h %l\n' 2>/dev/null |
        awk -v dir="$1" '$2 == dir { split($1, p, "/"); print p[3] }'
}

stop_daemon() {  # working folder
    local wrappers namespaces="" w c ns ids
    wrappers=$(daemon_wrappers "$1")
    [ -n "$wrappers" ] || return 0
    for w in $wrappers; do
        for c in $(pgrep -P "$w"); do namespaces+=" $(readlink "/proc/$c/ns/mnt")"; done
    done
    # busybox sleep as PID 1 ignores SIGTERM and would hold dockerd's shutdown.
    ids=$(docker_cli ps -q 2>/dev/null)
    [ -z "$ids" ] || docker_cli kill $ids >/dev/null 2>&1
    kill -TERM $wrappers 2>/dev/null
    for _ in $(seq 300); do
        local left=$wrappers
        for ns in $namespaces; do left+=" $(namespace_members "$ns")"; done
        kill -0 $left 2>/dev/null || break
        sleep 0.1
    done
    for ns in $namespaces; do
        for c in $(namespace_members "$ns"); do kill -KILL "$c" 2>/dev/null; done
    done
    kill -KILL $wrappers 2>/dev/null
    for _ in $(seq 100); do ping_ok || break; sleep 0.1; done
}

stop_app() {  # -> the app's exit status
    local status
    [ -n "$app_pid" ] || return 0
    kill -INT "$app_pid" 2>/dev/null
    for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$app_pid" 2>/dev/null
    wait "$app_pid"; status=$?
    app_pid=
    return $status
}

cleanup() {
    stop_app
    stop_daemon "$run"
    [ -z "$xvfb_pid" ] || { kill "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null; }
    # The daemon's mounts lived in wsl's namespace; never follow one anyway.
    rm -rf --one-file-system "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Runs a check until it succeeds or SECONDS have passed.
wait_until() {
    local end=$((SECONDS + $1))
    shift
    until "$@"; do
        [ "$SECONDS" -lt "$end" ] || return 1
        sleep 0.1
    done
}

# A picture of the window; frames and ink read the last one.
snap() { import -window "$window" -depth 8 ppm:- >"$work/shot.ppm" 2>/dev/null; }
frames() { python3 "$here/screen.py" boxes "$@" <"$work/shot.ppm"; }
ink() { python3 "$here/screen.py" ink "$@" <"$work/shot.ppm"; }
central_frames() { frames "$central_x" 0 10000 "$top" | paste -sd ';'; }
# Succeeds when one of the frames "x0 y0 x1 y1;..." in $1 covers the point X Y.
covers() {
    tr ';' '\n' <<<"$1" | awk -v x="$2" -v y="$3" '$1 <= x && x < $3 && $2 <= y && y < $4 { found = 1 } END { exit !found }'
}
click() {
    xdotool mousemove --window "$window" "$1" "$2" sleep 0.2 click 1
}
click_nav() {  # index; a little right of where the label starts
    local y nav
    y=$(nav_y "$1")
    snap
    nav=$(frames 0 0 "$central_x" "$top" | paste -sd ';')
    covers "$nav" $((pad + 12)) $((y + frame_h / 2)) || die "no navigation button $1 at y=$y: $nav"
    click $((pad + 12)) $((y + frame_h / 2))
}

# The lines of the bootstrap in the order written, a run of "Trying docker" as one.
bootstrap_lines() {
    grep -xE 'Check wsl|Installing wsl|Check wsl vorlune|Importing vorlune wsl image|Run docker|Trying docker' "$1" |
        uniq | paste -sd '|'
}

start_app() {  # name of the start
    # Each start on a screen of its own: under load, an Xvfb that served the
    # app before has been seen to take no new client (xdotool, import) while
    # the next start's window was up.
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null
        wait "$xvfb_pid" 2>/dev/null || true
    fi
    start_xvfb "$work" || die "no screen"
    started=$(now)
    (cd "$run" && exec "$app" >"$work/$1.out" 2>"$work/$1.err") &
    app_pid=$!
    window=$(timeout 60 xdotool search --sync --name '^Vorlune$' | head -1)
    [ -n "$window" ] || die "$1: no window titled Vorlune; app $(kill -0 "$app_pid" 2>/dev/null && echo running || echo ended); stdout: $(tail -5 "$work/$1.out"); stderr: $(cat "$work/$1.err")"
    window_after=$(since "$started")
}

# The Store page's text field and "Download image" button stand where the
# spinner was: the window has left "Initializing docker".
store_page_shown() {
    local central
    snap
    central=$(central_frames)
    covers "$central" $((central_x + 2)) $((row0_y + frame_h / 2)) &&
        covers "$central" $((central_x + 2)) $((row0_y + frame_h + spacing_y + frame_h / 2))
}

wait_connected() {  # name of the start; sets answered_after and shown_after
    local end=$((SECONDS + 120))
    answered_after= shown_after=
    while [ "$SECONDS" -lt "$end" ]; do
        kill -0 "$app_pid" 2>/dev/null || die "$1: the app ended; stderr: $(tail -5 "$work/$1.err")"
        [ -n "$answered_after" ] || ! ping_ok || answered_after=$(since "$started")
        if store_page_shown; then
            shown_after=$(since "$started")
            [ -n "$answered_after" ] || answered_after=$shown_after
            return 0
        fi
        sleep 0.1
    done
    die "$1: no Store page within 120 s; stdout: $(bootstrap_lines "$work/$1.out"); stderr: $(tail -5 "$work/$1.err")"
}

expect_lines() {  # name of the start, expected lines joined by |
    local got
    got=$(bootstrap_lines "$work/$1.out")
    [ "$got" = "$2" ] || die "$1: bootstrap wrote '$got', expected '$2'"
}

# --- set-up -----------------------------------------------------------------

# A run that was killed before its clean-up left its daemon behind.
for folder in /var/tmp/vorlune-e2e.*; do
    [ "$folder" != "$work" ] && [ -d "$folder/run" ] || continue
    ! kill -0 "$(cat "$folder/owner" 2>/dev/null)" 2>/dev/null || continue
    log "removing what an earlier run left in $folder"
    stop_daemon "$folder/run"
    for p in $(processes_in "$folder/run") $(processes_in "$folder"); do kill -KILL "$p" 2>/dev/null; done
    rm -rf --one-file-system "$folder"
done

[ -s "$cache" ] || die "no archive at $cache"
ln "$cache" "$run/vorlune.tar.gz" 2>/dev/null || cp "$cache" "$run/vorlune.tar.gz"

# --- cold start: import, start the daemon, connect ------------------------------

start_app cold
# A picture taken before a ping that fails predates the connection: it shows
# the spinner and "Initializing docker", and no frame.
initializing_seen=
end=$((SECONDS + 120))
while [ "$SECONDS" -lt "$end" ]; do
    kill -0 "$app_pid" 2>/dev/null || die "cold: the app ended; stderr: $(tail -5 "$work/cold.err")"
    snap
    ping_ok && break
    if [ "$(ink "$central_x" "$pad" 10000 $((pad + heading_h)))" != none ]; then
        central=$(central_frames)
        [ -z "$central" ] || die "cold: frames on the central page while initializing: $central"
        initializing_seen=1
        break
    fi
    sleep 0.1
done
[ -n "$initializing_seen" ] || die "cold: the 'Initializing docker' page was not seen before the daemon answered"

wait_connected cold
cold_window=$window_after cold_answered=$answered_after cold_shown=$shown_after
ping_ok || die "cold: the daemon at $socket does not answer"
# The daemon answers root only, and nothing of the road listens on tcp (the
# namespace's network is the test's alone: whatever listens there is ours).
[ -z "$(ss -Htln)" ] || die "cold: something listens on tcp: $(ss -Htlnp)"
# curl's 7: it could not connect.
other_user=$(setpriv --reuid=65534 --regid=65534 --clear-groups \
    curl -sS --max-time 2 --unix-socket "$socket" http://localhost/_ping 2>&1)
[ $? = 7 ] || die "cold: another user was not refused the daemon's socket: $other_user"
expect_lines cold 'Check wsl|Check wsl vorlune|Importing vorlune wsl image|Run docker|Trying docker'
[ "$(grep -cx 'Importing vorlune wsl image' "$work/cold.out")" -eq 1 ] || die "cold: imported more than once"
[ -d "$run/wsl" ] && "$wsl_dir/wsl" -d vorlune cat /etc/os-release | grep -qx 'ID=debian' ||
    die "cold: the distribution is not in $run/wsl"

# --- Installed -> Run -> Instances ----------------------------------------------

rootfs=$work/rootfs
mkdir -p "$rootfs/bin"
cp "$(command -v busybox)" "$rootfs/bin/busybox"
tar -C "$rootfs" -c . | docker_cli import --change 'CMD ["/bin/busybox","sleep","100000"]' - "$tag" >/dev/null ||
    die "cannot import $tag into the daemon"

click_nav 1
# One row: the tag, then its "Run", "Run…" and "Remove" buttons, side by side.
row_frames() { tr ';' '\n' <<<"$1" | awk -v y=$((row0_y + frame_h / 2)) '$2 <= y && y < $4'; }
one_row_of() {  # count, frames
    [ "$(row_frames "$2" | wc -l)" -eq "$1" ] && [ "$(tr ';' '\n' <<<"$2" | grep -c .)" -eq "$1" ]
}
one_row_of_two() { one_row_of 2 "$1"; }
run_button_shown() { snap; central=$(central_frames); one_row_of 3 "$central"; }
wait_until 30 run_button_shown || die "Installed: expected one row with Run, Run… and Remove: $central"
read -r run_x0 run_y0 run_x1 run_y1 <<<"$(row_frames "$central" | sort -n | head -n 1)"
click $(((run_x0 + run_x1) / 2)) $(((run_y0 + run_y1) / 2))

uuid='[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}'
container_listed() { names=$(docker_cli ps --filter "ancestor=$tag" --format '{{.Names}}') && [ -n "$names" ]; }
wait_until 30 container_listed
[ "$(wc -l <<<"$names")" -eq 1 ] && grep -qxE "$uuid" <<<"$names" ||
    die "Run: expected one running container from $tag with a UUID name, got '$names'"
log "Run started container $names"

# A container with a terminal: the distribution's /dev is its own, and runc
# still gives the container a pty.
tty_out=$(docker_cli run --rm -t "$tag" /bin/busybox sh -c 'test -t 0 && test -t 1 && echo tty-ok' 2>&1 | tr -d '\r')
[ "$tty_out" = tty-ok ] || die "docker run -t: '$tty_out'"

click_nav 2
# One row for the one container: "Stop", "Remove" and "Logs", then its name and image.
instances_row_shown() {
    snap
    central=$(central_frames)
    one_row_of 3 "$central" && [ "$(ink "$central_x" "$row0_y" 10000 $((row0_y + frame_h)))" != none ]
}
wait_until 30 instances_row_shown || die "Instances: expected one row with Stop, Remove and Logs; frames: '$central'"

stop_app || die "cold: Ctrl-C ended the app with $?"

# --- warm start with the daemon up: imports nothing, starts nothing ----------

start_app warm_up
wait_connected warm_up
warm_up_window=$window_after warm_up_shown=$shown_after
expect_lines warm_up 'Check wsl|Check wsl vorlune'
[ "$(daemon_wrappers "$run" | wc -l)" -eq 1 ] || die "warm_up: a second daemon was started"
stop_app || die "warm_up: Ctrl-C ended the app with $?"

# --- warm start with the daemon down: no import, starts the daemon again ---------

stop_daemon "$run"
ping_ok && die "the daemon did not stop"
start_app warm_down
wait_connected warm_down
warm_down_window=$window_after warm_down_answered=$answered_after warm_down_shown=$shown_after
expect_lines warm_down 'Check wsl|Check wsl vorlune|Run docker|Trying docker'
docker_cli image inspect "$tag" >/dev/null 2>&1 || die "warm_down: the daemon lost $tag"
stop_app || die "warm_down: Ctrl-C ended the app with $?"

echo "figures, seconds from the app's start (window up / daemon answers / Store page shown):"
echo "  cold start, with the import:  $cold_window / $cold_answered / $cold_shown"
echo "  warm start, daemon down:      $warm_down_window / $warm_down_answered / $warm_down_shown"
echo "  warm start, daemon up:        $warm_up_window / - / $warm_up_shown"
echo "e2e took ${SECONDS} s"
echo "1 passed, 0 failed"
