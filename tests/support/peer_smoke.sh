#!/bin/bash
# Checks that a peer answers as the tests expect, through curl and the docker CLI.
# The addresses come from the environment the CTest fixture sets.
#
#   peer_smoke.sh unix    the test dockerd on its unix socket
set -euo pipefail

fail() { echo "peer_smoke.sh: $*" >&2; exit 1; }

# curl ARGS..., printing the status code and the body.
fetch() { curl -s --max-time 10 -w '\n%{http_code}' "$@"; }

expect_ping() {  # curl args...
    local out
    out=$(fetch "$@") || fail "no answer from $*"
    [ "$out" = $'OK\n200' ] || fail "/_ping via $*: $out"
}

expect_seed() {  # DOCKER_HOST value
    DOCKER_HOST=$1 docker image inspect --format '{{.Id}}' vorlune-seed:latest >/dev/null ||
        fail "vorlune-seed:latest is not on $1"
}

check_unix() {
    local sock=${VORLUNE_TEST_DOCKER_UNIX#unix://}
    [ -S "$sock" ] || fail "no socket at $sock"
    expect_ping --unix-socket "$sock" http://docker/_ping
    expect_seed "$VORLUNE_TEST_DOCKER_UNIX"
}

case "${1:-}" in
    unix) check_unix ;;
    *) echo "usage: $0 unix" >&2; exit 2 ;;
esac
echo "peer_smoke.sh: $1 ok"
