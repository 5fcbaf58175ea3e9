#!/bin/bash
# A private image registry (Debian's docker-registry) on 127.0.0.1:REG_PORT
# (0: a free port), holding REG_HOST/vorlune/layers:v1 (the seed plus two
# layers of 3 MB of random bytes) and :v2 (v1 plus one more layer of 1 MB).
# Both are built and pushed without network through the daemon of dockerd.sh
# whose state is DOCKERD_DIR, then removed from that daemon so that a pull has
# to download them. STATE_DIR/env records VORLUNE_TEST_REGISTRY.
#
#   registry.sh start REG_PORT STATE_DIR DOCKERD_DIR
#   registry.sh stop STATE_DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=peer_lib.sh
. "$here/peer_lib.sh"

stop_registry() {
    local dir=$1 pid n=50
    if [ -s "$dir/registry.pid" ]; then
        pid=$(cat "$dir/registry.pid")
        if kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid" 2>/dev/null || true
            while [ $n -gt 0 ] && kill -0 "$pid" 2>/dev/null; do sleep 0.1; n=$((n - 1)); done
            kill -KILL "$pid" 2>/dev/null || true
        fi
        rm -f "$dir/registry.pid"
    fi
}

# Returns $lost_port when PORT was taken before the registry listened on it.
start_registry() {
    local port=$1 dir=$2 from
    if port_taken "$port"; then
        log "something already listens on 127.0.0.1:$port"
        return "$lost_port"
    fi
    mkdir -p "$dir/storage" && echo "$port" >"$dir/port" || return 1
    from=$(stat -c %s "$dir/registry.log" 2>/dev/null || echo 0)
    cat > "$dir/config.yml" <<CONFIG
version: 0.1
log:
  level: warn
storage:
  filesystem:
    rootdirectory: $dir/storage
  delete:
    enabled: true
http:
  addr: 127.0.0.1:$port
CONFIG
    docker-registry serve "$dir/config.yml" </dev/null >>"$dir/registry.log" 2>&1 &
    local pid=$! n=300
    echo "$pid" > "$dir/registry.pid"
    while [ $n -gt 0 ]; do
        if ! kill -0 "$pid" 2>/dev/null; then
            log "docker-registry exited:"
            tail -20 "$dir/registry.log" >&2
            lost_race "$dir/registry.log" "$from" && return "$lost_port"
            return 1
        fi
        listens "$pid" "$port" && curl -sf --max-time 2 "http://127.0.0.1:$port/v2/" >/dev/null 2>&1 && return 0
        sleep 0.1; n=$((n - 1))
    done
    log "docker-registry on port $port did not answer within 30 s"
    return 1
}

push_layers() {
    local port=$1 dir=$2 docker=$3
    local repo="127.0.0.1:$port/vorlune/layers"
    export DOCKER_HOST="tcp://$docker" DOCKER_BUILDKIT=0
    local ctx="$dir/context"
    mkdir -p "$ctx"
    head -c 3000000 /dev/urandom > "$ctx/first.bin"
    head -c 3000000 /dev/urandom > "$ctx/second.bin"
    head -c 1000000 /dev/urandom > "$ctx/third.bin"
    printf 'FROM vorlune-seed:latest\nCOPY first.bin /data/first.bin\nCOPY second.bin /data/second.bin\n' > "$ctx/v1.Dockerfile"
    printf 'FROM %s:v1\nCOPY third.bin /data/third.bin\n' "$repo" > "$ctx/v2.Dockerfile"
    docker build -q -f "$ctx/v1.Dockerfile" -t "$repo:v1" "$ctx" >/dev/null
    docker build -q -f "$ctx/v2.Dockerfile" -t "$repo:v2" "$ctx" >/dev/null
    docker push "$repo:v1" >/dev/null
    docker push "$repo:v2" >/dev/null
    docker rmi "$repo:v2" "$repo:v1" >/dev/null
    rm -rf "$ctx"
}

case "${1:-}" in
    start)
        port=$2 dir=$(state_dir "$3")
        docker=$(read_env "$4/env" VORLUNE_TEST_DOCKER)
        stop_registry "$dir"
        rm -rf "$dir"
        mkdir -p "$dir"
        start_on_port "$port" start_registry "$dir"
        port=$(cat "$dir/port")
        push_layers "$port" "$dir" "$docker"
        write_env "$dir" "VORLUNE_TEST_REGISTRY=127.0.0.1:$port"
        log "registry up on 127.0.0.1:$port (state $dir)"
        ;;
    stop)
        dir=$(realpath -m "$2")
        stop_registry "$dir"
        rm -rf "$dir"
        ;;
    *) echo "usage: $0 start REG_PORT STATE_DIR DOCKERD_DIR | stop STATE_DIR" >&2; exit 2 ;;
esac
