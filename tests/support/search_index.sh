#!/bin/bash
# An image index's v1 search API (search_index.py with the answers of
# search_index_answers.json) on 127.0.0.1:PORT (0: a free port), for searches
# through the engine. STATE_DIR/env records VORLUNE_TEST_INDEX (host:port) and
# VORLUNE_TEST_INDEX_LOG (the requests it got).
#
#   search_index.sh start PORT STATE_DIR
#   search_index.sh stop STATE_DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=peer_lib.sh
. "$here/peer_lib.sh"

# How long the term "slow" waits for its answer: longer than a test's client
# waits, far shorter than CTest's time-out.
slow_seconds=20

# Returns $lost_port when PORT was taken before the index listened on it.
start_index() {
    local port=$1 dir=$2 from pid
    if port_taken "$port"; then
        log "something already listens on 127.0.0.1:$port"
        return "$lost_port"
    fi
    from=$(stat -c %s "$dir/index.out" 2>/dev/null || echo 0)
    python3 "$here/search_index.py" "$port" "$here/search_index_answers.json" "$dir/requests.log" "$slow_seconds" \
        </dev/null >>"$dir/index.out" 2>&1 &
    pid=$!
    echo "$pid" >"$dir/index.pid"
    echo "$port" >"$dir/port"
    if wait_for 100 "$pid" "$dir/index.out" listens "$pid" "$port" &&
        wait_for 100 "$pid" "$dir/index.out" curl -sf --max-time 2 "http://127.0.0.1:$port/v1/_ping" -o /dev/null; then
        return 0
    fi
    lost_race "$dir/index.out" "$from" && return "$lost_port"
    return 1
}

case "${1:-}" in
    start)
        port=$2 dir=$(state_dir "$3")
        stop_pidfile "$dir/index.pid" 20
        rm -rf "$dir"
        mkdir -p "$dir"
        start_on_port "$port" start_index "$dir"
        port=$(cat "$dir/port")
        write_env "$dir" "VORLUNE_TEST_INDEX=127.0.0.1:$port" "VORLUNE_TEST_INDEX_LOG=$dir/requests.log"
        log "search index up on 127.0.0.1:$port (state $dir)"
        ;;
    stop)
        dir=$(realpath -m "$2")
        stop_pidfile "$dir/index.pid" 20
        rm -rf "$dir"
        ;;
    *) echo "usage: $0 start PORT STATE_DIR | stop STATE_DIR" >&2; exit 2 ;;
esac
