#!/bin/bash
# A private Docker daemon for the tests, listening on 127.0.0.1:PORT and on the
# unix socket STATE_DIR/docker.sock. The tcp port is plain HTTP, or with `tls`
# needs a client certificate (--tlsverify) of a throwaway CA made at start:
# STATE_DIR/client holds ca.pem, cert.pem and key.pem as DOCKER_CERT_PATH wants them.
# PORT 0 takes a free port; STATE_DIR/port records the one taken and
# STATE_DIR/env the addresses (VORLUNE_TEST_DOCKER, _UNIX and _STATE, or with
# tls VORLUNE_TEST_DOCKER_TLS_HOST and _CERTS). STATE_DIR's parent may be a
# link (peer_lib.sh's state_dir): the paths written are the resolved ones.
#
#   dockerd.sh start PORT STATE_DIR [tls]  start a fresh daemon (state wiped) and wait for /_ping
#   dockerd.sh up PORT STATE_DIR [tls]     start + seed
#   dockerd.sh restart PORT STATE_DIR      stop and start again, keeping the state
#   dockerd.sh seed PORT                   import the seed images and make the seed containers
#   dockerd.sh stop STATE_DIR              stop the daemon and remove its state
#
# Seeds (made without network, from busybox-static):
#   vorlune-seed:latest and vorlune-seed:second   one image, two tags; runs `sleep 100000`
#   an untagged image                             a second import without a tag
#   container vorlune-exited                      ran `true` and exited
#   container vorlune-running                     running `sleep 100000`
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=peer_lib.sh
. "$here/peer_lib.sh"

# How dockerd is run; dockerd_new.sh runs another distribution's.
dockerd_cmd=(dockerd)
# Its containers' default network: none, or the bridge dockerd_bridge.sh made.
dockerd_bridge=none

# The unix socket answers whether or not the tcp port wants TLS.
sock_ping_ok() { curl -sf --max-time 2 --unix-socket "$1/docker.sock" http://docker/_ping >/dev/null 2>&1; }

stop_daemon() {
    local dir=$1 port=
    [ ! -s "$dir/port" ] || port=$(cat "$dir/port")
    if sock_ping_ok "$dir"; then
        # Containers whose process ignores SIGTERM would hold the shutdown for 10 s.
        local ids
        ids=$(DOCKER_HOST="unix://$dir/docker.sock" docker ps -q 2>/dev/null || true)
        [ -z "$ids" ] || DOCKER_HOST="unix://$dir/docker.sock" docker kill $ids >/dev/null 2>&1 || true
    fi
    stop_pidfile "$dir/dockerd.pid" 300
    stop_pidfile "$dir/exec/containerd/containerd.pid" 50
    kill_leftovers "$dir" '*containerd*'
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
    # Other runs' cgroups come and go while find walks the tree, and find then
    # ends with 1; that is no failure of this stop.
    find /sys/fs/cgroup -depth -type d -name "$name" 2>/dev/null | while read -r top; do
        find "$top" -depth -mindepth 1 -type d -exec rmdir {} \; 2>/dev/null || true
        rmdir "$top" 2>/dev/null || true
    done || true
}

# A throwaway CA (a day long), a server certificate for 127.0.0.1 and localhost
# in DIR/tls, and a client certificate in DIR/client.
make_certs() {
    local dir=$1 ca=$1/tls client=$1/client
    mkdir -m 700 "$ca" "$client"
    local key=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
    openssl req -x509 "${key[@]}" -days 1 -subj /CN=vorlune-test-ca \
        -keyout "$ca/ca-key.pem" -out "$ca/ca.pem" 2>/dev/null
    issue() {  # out prefix, subject, extensions
        openssl req "${key[@]}" -subj "$2" -keyout "$1-key.pem" -out "$1.csr" 2>/dev/null
        openssl x509 -req -in "$1.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca-key.pem" -CAcreateserial \
            -days 1 -extfile <(printf '%s\n' "$3") -out "$1-cert.pem" 2>/dev/null
        rm -f "$1.csr"
    }
    issue "$ca/server" /CN=localhost $'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth'
    issue "$client/client" /CN=vorlune-test-client 'extendedKeyUsage=clientAuth'
    mv "$client/client-cert.pem" "$client/cert.pem"
    mv "$client/client-key.pem" "$client/key.pem"
    cp "$ca/ca.pem" "$client/ca.pem"
}

# Returns $lost_port when PORT was taken before dockerd listened on it.
start_daemon() {
    local port=$1 dir=$2 from
    if port_taken "$port"; then
        log "something already listens on 127.0.0.1:$port"
        return "$lost_port"
    fi
    mkdir -p "$dir" && echo "$port" >"$dir/port" || return 1
    from=$(stat -c %s "$dir/dockerd.log" 2>/dev/null || echo 0)
    local tls=(--tls=false)
    [ ! -d "$dir/tls" ] || tls=(--tlsverify --tlscacert "$dir/tls/ca.pem"
        --tlscert "$dir/tls/server-cert.pem" --tlskey "$dir/tls/server-key.pem")
    "${dockerd_cmd[@]}" -H "tcp://127.0.0.1:$port" -H "unix://$dir/docker.sock" "${tls[@]}" \
        --data-root "$dir/data" --exec-root "$dir/exec" --pidfile "$dir/dockerd.pid" \
        --iptables=false --ip6tables=false --ip-masq=false --bridge="$dockerd_bridge" \
        --cgroup-parent "/$(cgroup_parent "$port")" \
        --config-file "$dir/daemon.json" \
        </dev/null >>"$dir/dockerd.log" 2>&1 &
    wait_for 600 $! "$dir/dockerd.log" sock_ping_ok "$dir" && return 0
    if lost_race "$dir/dockerd.log" "$from"; then
        stop_daemon "$dir"
        return "$lost_port"
    fi
    log "dockerd for port $port did not start"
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

seed() {  # DOCKER_HOST of the daemon
    local work
    export DOCKER_HOST=$1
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
            local port=$2 dir mode=${4:-}
            dir=$(state_dir "$3")
            stop_daemon "$dir"
            rm -rf "$dir"
            mkdir -p "$dir"
            echo '{}' > "$dir/daemon.json"
            case "$mode" in
                tls) make_certs "$dir" ;;
                "") ;;
                *) echo "$0: unknown mode '$mode'" >&2; exit 2 ;;
            esac
            start_on_port "$port" start_daemon "$dir"
            port=$(cat "$dir/port")
            [ "$cmd" = start ] || seed "unix://$dir/docker.sock"
            if [ "$mode" = tls ]; then
                write_env "$dir" "VORLUNE_TEST_DOCKER_TLS_HOST=tcp://127.0.0.1:$port" \
                    "VORLUNE_TEST_DOCKER_TLS_CERTS=$dir/client"
            else
                write_env "$dir" "VORLUNE_TEST_DOCKER=127.0.0.1:$port" \
                    "VORLUNE_TEST_DOCKER_UNIX=unix://$dir/docker.sock" "VORLUNE_TEST_DOCKER_STATE=$dir"
            fi
            log "daemon up on 127.0.0.1:$port${mode:+ ($mode)} (state $dir)"
            ;;
        restart)
            local port=$2 dir
            dir=$(realpath -m "$3")
            stop_daemon "$dir"
            start_daemon "$port" "$dir"
            ;;
        seed) seed "tcp://127.0.0.1:$2" ;;
        stop)
            local dir
            dir=$(realpath -m "$2")
            stop_daemon "$dir"
            rm -rf "$dir"
            ;;
        *) echo "usage: $0 start|up PORT DIR [tls] | restart PORT DIR | seed PORT | stop DIR" >&2; exit 2 ;;
    esac
}

# Sourced by dockerd_new.sh for its functions only.
[ "${BASH_SOURCE[0]}" != "$0" ] || main "$@"
