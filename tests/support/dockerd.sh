#!/bin/bash
# A private Docker daemon for the tests, listening on 127.0.0.1:PORT without TLS
# and on the unix socket STATE_DIR/docker.sock.
#
#   dockerd.sh start PORT STATE_DIR   start a fresh daemon (state wiped) and wait for /_ping
#   dockerd.sh restart PORT STATE_DIR stop and start again, keeping the state
#   dockerd.sh seed PORT              import the seed images and make the seed containers
#   dockerd.sh stop STATE_DIR         stop the daemon and remove its state
#   dockerd.sh up PORT STATE_DIR      start + seed
#
# Seeds (made without network, from busybox-static):
#   vorlune-seed:latest and vorlune-seed:second   one image, two tags; runs `sleep 100000`
#   an untagged image                             a second import without a tag
#   container vorlune-exited                      ran `true` and exited
#   container vorlune-running                     running `sleep 100000`
set -euo pipefail

log() { echo "dockerd.sh: $*" >&2; }

wait_gone() {  # pid, tenths of a second
    local pid=$1 n=$2
    while [ "$n" -gt 0 ] && kill -0 "$pid" 2>/dev/null; do sleep 0.1; n=$((n - 1)); done
    ! kill -0 "$pid" 2>/dev/null
}

stop_pidfile() {  # pidfile, TERM grace in tenths of a second
    local file=$1 grace=$2 pid
    [ -s "$file" ] || return 0
    pid=$(cat "$file")
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
        kill -TERM "$pid" 2>/dev/null || true
        wait_gone "$pid" "$grace" || { kill -KILL "$pid" 2>/dev/null || true; wait_gone "$pid" 50 || true; }
    fi
    rm -f "$file"
}

# Processes whose command line names the state directory: a containerd or
# shims left behind by a daemon that was killed.
kill_leftovers() {
    local dir=$1 pid cmd
    for pid in $(ls /proc | grep -E '^[0-9]+$'); do
        [ "$pid" = "$$" ] && continue
        cmd=$({ tr '\0' ' ' < "/proc/$pid/cmdline"; } 2>/dev/null) || continue
        case "$cmd" in
            *containerd*"$dir"/*) kill -KILL "$pid" 2>/dev/null || true ;;
        esac
    done
}

unmount_under() {
    local dir=$1
    # Deepest first.
    awk -v d="$dir" '$2 == d || index($2, d "/") == 1 { print $2 }' /proc/mounts | sort -r |
        while read -r m; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
}

ping_ok() { curl -sf --max-time 2 "http://127.0.0.1:$1/_ping" >/dev/null 2>&1; }

stop_daemon() {
    local dir=$1 port=
    [ ! -s "$dir/port" ] || port=$(cat "$dir/port")
    if [ -n "$port" ] && ping_ok "$port"; then
        # Containers whose process ignores SIGTERM would hold the shutdown for 10 s.
        local ids
        ids=$(DOCKER_HOST="tcp://127.0.0.1:$port" docker ps -q 2>/dev/null || true)
        [ -z "$ids" ] || DOCKER_HOST="tcp://127.0.0.1:$port" docker kill $ids >/dev/null 2>&1 || true
    fi
    stop_pidfile "$dir/dockerd.pid" 300
    stop_pidfile "$dir/exec/containerd/containerd.pid" 50
    kill_leftovers "$dir"
    [ -z "$port" ] || kill_cgroup "$(cgroup_parent "$port")"
    unmount_under "$dir"
}

# Containers of this daemon live under a cgroup of their own, so that the
# processes of a daemon that was killed can be found and ended.
cgroup_parent() { echo "vorlune-test-$1"; }

kill_cgroup() {
    local name=$1 procs pid
    for procs in /sys/fs/cgroup/pids/"$name"/*/cgroup.procs /sys/fs/cgroup/pids/"$name"/cgroup.procs; do
        [ -f "$procs" ] || continue
        while read -r pid; do kill -KILL "$pid" 2>/dev/null || true; done < "$procs"
    done
    sleep 0.2
    find /sys/fs/cgroup -depth -type d -name "$name" 2>/dev/null | while read -r top; do
        find "$top" -depth -mindepth 1 -type d -exec rmdir {} \; 2>/dev/null || true
        rmdir "$top" 2>/dev/null || true
    done
}

start_daemon() {
    local port=$1 dir=$2
    if ping_ok "$port"; then
        log "another daemon already answers on 127.0.0.1:$port"
        return 1
    fi
    mkdir -p "$dir"
    echo "$port" > "$dir/port"
    dockerd -H "tcp://127.0.0.1:$port" -H "unix://$dir/docker.sock" --tls=false \
        --data-root "$dir/data" --exec-root "$dir/exec" --pidfile "$dir/dockerd.pid" \
        --iptables=false --ip6tables=false --ip-masq=false --bridge=none \
        --cgroup-parent "/$(cgroup_parent "$port")" \
        --config-file "$dir/daemon.json" \
        </dev/null >>"$dir/dockerd.log" 2>&1 &
    local pid=$! n=600
    while [ $n -gt 0 ]; do
        kill -0 "$pid" 2>/dev/null || { log "dockerd exited; log tail:"; tail -20 "$dir/dockerd.log" >&2; return 1; }
        ping_ok "$port" && return 0
        sleep 0.1; n=$((n - 1))
    done
    log "dockerd on port $port did not answer /_ping within 60 s"
    tail -20 "$dir/dockerd.log" >&2
    return 1
}

make_rootfs() {  # dir, extra file text
    local root=$1
    rm -rf "$root"
    mkdir -p "$root/bin" "$root/tmp" "$root/etc" "$root/proc" "$root/sys" "$root/dev"
    cp "$(command -v busybox)" "$root/bin/busybox"
    chroot "$root" /bin/busybox --install -s /bin
    echo "$2" > "$root/etc/vorlune-seed"
}

seed() {
    local port=$1 work
    export DOCKER_HOST="tcp://127.0.0.1:$port"
    work=$(mktemp -d)
    make_rootfs "$work/root" "seed"
    tar -C "$work/root" -cf "$work/seed.tar" .
    docker import -c 'CMD ["/bin/sleep", "100000"]' "$work/seed.tar" vorlune-seed:latest >/dev/null
    docker tag vorlune-seed:latest vorlune-seed:second
    make_rootfs "$work/root" "untagged"
    tar -C "$work/root" -cf "$work/untagged.tar" .
    docker import -c 'CMD ["/bin/sleep", "100000"]' "$work/untagged.tar" >/dev/null
    docker run --name vorlune-exited vorlune-seed:latest true >/dev/null
    docker run -d --name vorlune-running vorlune-seed:latest >/dev/null
    rm -rf "$work"
}

main() {
    local cmd=${1:-}
    case "$cmd" in
        start | up)
            local port=$2 dir=$3
            stop_daemon "$dir"
            rm -rf "$dir"
            mkdir -p "$dir"
            echo '{}' > "$dir/daemon.json"
            start_daemon "$port" "$dir"
            [ "$cmd" = up ] && seed "$port"
            log "daemon up on 127.0.0.1:$port (state $dir)"
            ;;
        restart)
            local port=$2 dir=$3
            stop_daemon "$dir"
            start_daemon "$port" "$dir"
            ;;
        seed) seed "$2" ;;
        stop)
            local dir=$2
            stop_daemon "$dir"
            rm -rf "$dir"
            ;;
        *) echo "usage: $0 start|up|restart PORT DIR | seed PORT | stop DIR" >&2; exit 2 ;;
    esac
}

main "$@"
