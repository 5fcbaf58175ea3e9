#!/bin/bash
# A private sshd on 127.0.0.1:PORT (0: a free port) for the tests, with a
# throwaway host key and client key: root logs in by key only, and every
# session gets DOCKER_HOST=tcp://VORLUNE_TEST_DOCKER of the dockerd.sh daemon
# whose state is DOCKERD_DIR, so that `ssh ... docker system dial-stdio`
# reaches that daemon. STATE_DIR/env records VORLUNE_TEST_SSH_HOST and _BIN.
#
#   sshd.sh start PORT STATE_DIR DOCKERD_DIR
#   sshd.sh stop STATE_DIR
#
# STATE_DIR/bin/ssh runs /usr/bin/ssh with this server's client config, key and
# known hosts, followed by its arguments: a test puts STATE_DIR/bin first on
# PATH. (As root, ssh reads root's ~/.ssh whatever $HOME says; the wrapper's -F
# keeps it from doing so.)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=peer_lib.sh
. "$here/peer_lib.sh"

stop_sshd() {
    local dir=$1 pid
    [ -s "$dir/sshd.pid" ] || return 0
    pid=$(cat "$dir/sshd.pid")
    kill -0 "$pid" 2>/dev/null && kill_tree "$pid"
    wait_gone "$pid" 50 || true
    rm -f "$dir/sshd.pid"
}

# The server trusts whatever authorized_keys says (StrictModes is off), so the
# folder and the one holding it must be root's alone: else another user could
# put a key of theirs there and log in as root.
private_dir() {
    local dir=$1 parent owner mode
    parent=$(dirname "$dir")
    mkdir -p "$parent"
    read -r owner mode < <(stat -c '%u %a' "$parent")
    if [ "$owner" != 0 ] || [ $((8#$mode & 8#022)) -ne 0 ]; then
        log "$parent must belong to root and be writable by root only"
        return 1
    fi
    mkdir -m 700 "$dir"
}

# Both ends' files: host key, client key, server and client configs, the wrapper.
write_config() {
    local port=$1 dir=$2 docker_host=$3
    case "$docker_host" in
        *[[:space:]]* | "") log "not a DOCKER_HOST: '$docker_host'"; return 2 ;;
    esac
    ssh-keygen -q -t ed25519 -N '' -C vorlune-test-host -f "$dir/host_key"
    ssh-keygen -q -t ed25519 -N '' -C vorlune-test-client -f "$dir/client_key"
    cp "$dir/client_key.pub" "$dir/authorized_keys"
    # StrictModes would refuse keys under the world-writable /tmp.
    cat > "$dir/sshd_config" <<CONFIG
ListenAddress 127.0.0.1:$port
HostKey $dir/host_key
PidFile none
AuthorizedKeysFile $dir/authorized_keys
StrictModes no
UsePAM no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
SetEnv DOCKER_HOST=$docker_host
LogLevel VERBOSE
CONFIG
    { printf '[127.0.0.1]:%s ' "$port"; cat "$dir/host_key.pub"
      printf '[localhost]:%s ' "$port"; cat "$dir/host_key.pub"; } > "$dir/known_hosts"
    cat > "$dir/ssh_config" <<CONFIG
Host *
    IdentitiesOnly yes
    UserKnownHostsFile $dir/known_hosts
    GlobalKnownHostsFile /dev/null
    StrictHostKeyChecking yes
    PasswordAuthentication no
    KbdInteractiveAuthentication no
CONFIG
    mkdir -p "$dir/bin"
    printf '#!/bin/sh\nexec /usr/bin/ssh -F %q -i %q "$@"\n' "$dir/ssh_config" "$dir/client_key" > "$dir/bin/ssh"
    chmod 755 "$dir/bin/ssh"
}

sshd_answers() {  # port
    local banner
    banner=$( (exec 3<>"/dev/tcp/127.0.0.1/$1" && timeout 2 head -c 8 <&3) 2>/dev/null) || return 1
    [ "$banner" = SSH-2.0- ]
}

ours_answers() { listens "$1" "$2" && sshd_answers "$2"; }

# A fresh STATE_DIR for PORT, then sshd. Returns $lost_port when PORT was
# taken before sshd listened on it.
start_sshd() {
    local port=$1 dir=$2 docker_host=$3
    if port_taken "$port"; then
        log "something already listens on 127.0.0.1:$port"
        return "$lost_port"
    fi
    rm -rf "$dir"
    private_dir "$dir" && write_config "$port" "$dir" "$docker_host" && echo "$port" >"$dir/port" || return 1
    # sshd wants its privilege separation folder, which only its service would make.
    mkdir -p /run/sshd
    chmod 755 /run/sshd
    /usr/sbin/sshd -D -f "$dir/sshd_config" -E "$dir/sshd.log" </dev/null >>"$dir/sshd.log" 2>&1 &
    echo $! > "$dir/sshd.pid"
    wait_for 300 $! "$dir/sshd.log" ours_answers $! "$port" && return 0
    lost_race "$dir/sshd.log" 0 && return "$lost_port"
    return 1
}

case "${1:-}" in
    start)
        port=$2 dir=$(state_dir "$3")
        docker_host=tcp://$(read_env "$4/env" VORLUNE_TEST_DOCKER)
        stop_sshd "$dir"
        start_on_port "$port" start_sshd "$dir" "$docker_host"
        port=$(cat "$dir/port")
        write_env "$dir" "VORLUNE_TEST_SSH_HOST=ssh://root@127.0.0.1:$port" "VORLUNE_TEST_SSH_BIN=$dir/bin"
        log "sshd up on 127.0.0.1:$port, sessions get DOCKER_HOST=$docker_host (state $dir)"
        ;;
    stop)
        dir=$(realpath -m "$2")
        stop_sshd "$dir"
        rm -rf "$dir"
        ;;
    *) echo "usage: $0 start PORT STATE_DIR DOCKERD_DIR | stop STATE_DIR" >&2; exit 2 ;;
esac
