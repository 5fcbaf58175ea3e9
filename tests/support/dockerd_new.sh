#!/bin/bash
# A newer Docker engine for the tests: Debian trixie's dockerd (Engine 26, API 1.45)
# with DOCKER_MIN_API_VERSION=1.44, so that it refuses API 1.40 as Engine 29 does.
# It listens on the unix socket STATE_DIR/docker.sock and on 127.0.0.1:PORT
# (PORT 0: a free one); STATE_DIR/env records VORLUNE_TEST_DOCKER_NEW and _NEW_TCP.
#
#   dockerd_new.sh start PORT STATE_DIR   start a fresh daemon (state wiped), seed it
#   dockerd_new.sh stop STATE_DIR         stop the daemon and remove its state
#
# The daemon runs in a mount namespace of its own, chrooted into an overlay of
# the trixie root filesystem (tools/distro/build-archive.sh, unpacked once into
# VORLUNE_TRIXIE_ROOT, default /var/cache/vorlune/trixie-root); STATE_DIR is
# bound at the same path inside. Each daemon holds a shared lock on
# VORLUNE_TRIXIE_ROOT.lock for as long as it runs; the root is made or
# replaced under the exclusive one only, never under a running daemon.
#
# Seeds, imported with trixie's own docker CLI (the host's may speak too old an API):
#   vorlune-seed:latest    busybox-static, runs `sleep 100000`
#   vorlune-empty:latest   the import of an empty tar: Size 0
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=dockerd.sh
. "$here/dockerd.sh"
# shellcheck source=private_dev.sh
. "$here/private_dev.sh"

trixie_root=${VORLUNE_TRIXIE_ROOT:-/var/cache/vorlune/trixie-root}
root_lock=$trixie_root.lock
min_api=1.44

root_ready() { [ -x "$trixie_root/usr/sbin/dockerd" ] && [ -x "$trixie_root/usr/bin/docker" ]; }

# Builds (or takes the cached) trixie archive and unpacks it once. A root that
# is ready is never replaced, so taking one needs no lock.
prepare_root() {
    root_ready && return 0
    mkdir -p "$(dirname "$trixie_root")"
    exec 8>"$root_lock"
    if ! flock -x -n 8; then
        log "waiting for $root_lock: another run builds the root or runs a daemon on it"
        flock -x 8
    fi
    if ! root_ready; then
        local archive=$trixie_root.tar.gz tmp
        VORLUNE_ARCHIVE_CACHE=$archive bash "$here/../../tools/distro/build-archive.sh" "$archive" trixie >&2
        tmp=$(mktemp -d "$trixie_root.XXXXXX")
        tar --numeric-owner -xzf "$archive" -C "$tmp"
        chmod 755 "$tmp"
        rm -rf "$trixie_root"
        mv -T "$tmp" "$trixie_root"
    fi
    exec 8>&-
}

# In the new mount namespace: the overlay, the system folders, the state folder,
# then the command (dockerd) chrooted.
enter() {  # state dir, command...
    local dir=$1 merged=$1/fs/merged
    shift
    mkdir -p "$dir/fs/upper" "$dir/fs/work" "$merged"
    mount -t overlay overlay -o "lowerdir=$trixie_root,upperdir=$dir/fs/upper,workdir=$dir/fs/work" "$merged"
    mount -t proc proc "$merged/proc"
    # /sys read-only but for the cgroup hierarchy, which dockerd and runc write.
    mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$merged/sys" ||
        { mount --rbind /sys "$merged/sys" && mount -o remount,bind,ro "$merged/sys"; }
    mount --rbind /sys/fs/cgroup "$merged/sys/fs/cgroup"
    private_dev "$merged/dev"
    mount -t tmpfs -o mode=0755 tmpfs "$merged/run"
    mkdir -p "$merged$dir"
    mount --bind "$dir" "$merged$dir"
    PATH=/usr/sbin:/usr/bin:/sbin:/bin exec chroot "$merged" "$@"
}

# trixie's docker CLI, in the daemon's namespace and root.
new_docker() {  # state dir, arguments...
    local dir=$1
    shift
    nsenter -t "$(cat "$dir/dockerd.pid")" -m -r -w \
        env PATH=/usr/sbin:/usr/bin:/sbin:/bin DOCKER_HOST="unix://$dir/docker.sock" docker "$@"
}

seed_new() {  # state dir
    local dir=$1 work
    work=$(mktemp -d)
    make_rootfs "$work/root" "seed"
    tar -C "$work/root" -cf "$work/seed.tar" .
    new_docker "$dir" import -c 'CMD ["/bin/sleep", "100000"]' - vorlune-seed:latest < "$work/seed.tar" >/dev/null
    tar -cf "$work/empty.tar" -T /dev/null
    new_docker "$dir" import - vorlune-empty:latest < "$work/empty.tar" >/dev/null
    rm -rf "$work"
}

case "${1:-}" in
    start)
        port=$2 dir=$(state_dir "$3")
        stop_daemon "$dir"
        rm -rf "$dir"
        prepare_root
        mkdir -p "$dir"
        echo '{}' > "$dir/daemon.json"
        # shellcheck disable=SC2034  # read by start_daemon
        # flock holds the shared lock until dockerd ends.
        dockerd_cmd=(flock -s "$root_lock" unshare -m --propagation private bash "$here/dockerd_new.sh" enter "$dir"
            env "DOCKER_MIN_API_VERSION=$min_api" dockerd)
        start_on_port "$port" start_daemon "$dir"
        port=$(cat "$dir/port")
        seed_new "$dir"
        write_env "$dir" "VORLUNE_TEST_DOCKER_NEW=unix://$dir/docker.sock" "VORLUNE_TEST_DOCKER_NEW_TCP=tcp://127.0.0.1:$port"
        log "trixie daemon up on 127.0.0.1:$port and $dir/docker.sock (state $dir)"
        ;;
    enter) shift; enter "$@" ;;
    stop)
        dir=$(realpath -m "$2")
        stop_daemon "$dir"
        rm -rf "$dir"
        ;;
    *) echo "usage: $0 start PORT STATE_DIR | stop STATE_DIR" >&2; exit 2 ;;
esac
