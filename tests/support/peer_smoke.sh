#!/bin/bash
# Checks that a peer answers as the tests expect, through curl and the docker CLI.
# The addresses come from the environment the CTest fixture sets.
#
#   peer_smoke.sh unix    the test dockerd on its unix socket
#   peer_smoke.sh tls     the TLS dockerd: answers a client certificate of its CA only
#   peer_smoke.sh new     the trixie engine: refuses API 1.40, holds both seeds
#   peer_smoke.sh ssh     the test dockerd through sshd and `docker system dial-stdio`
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

check_tls() {
    local certs=$VORLUNE_TEST_DOCKER_TLS_CERTS port=${VORLUNE_TEST_DOCKER_TLS_HOST##*:} f
    for f in ca.pem cert.pem key.pem; do [ -s "$certs/$f" ] || fail "no $certs/$f"; done
    local trusted=(--cacert "$certs/ca.pem")
    local client=("${trusted[@]}" --cert "$certs/cert.pem" --key "$certs/key.pem")
    expect_ping "${client[@]}" "https://127.0.0.1:$port/_ping"
    expect_ping "${client[@]}" "https://localhost:$port/_ping"
    if fetch "${trusted[@]}" "https://127.0.0.1:$port/_ping" >/dev/null 2>&1; then
        fail "the TLS daemon answered a client without a certificate"
    fi
    local out
    out=$(fetch "http://127.0.0.1:$port/_ping") || true
    [ "${out##*$'\n'}" = 400 ] || fail "plain HTTP to the TLS port: $out"
    DOCKER_TLS_VERIFY=1 DOCKER_CERT_PATH=$certs expect_seed "$VORLUNE_TEST_DOCKER_TLS_HOST"
    if DOCKER_TLS_VERIFY='' DOCKER_HOST=$VORLUNE_TEST_DOCKER_TLS_HOST docker version >/dev/null 2>&1; then
        fail "the docker CLI reached the TLS daemon without TLS"
    fi
}

# The daemon's answer to ARGS on stdin, checked by a Python expression on `body`.
expect_json() {  # what, expression, curl args...
    local what=$1 expr=$2 out
    shift 2
    out=$(fetch "$@") || fail "no answer from $*"
    python3 -c 'import json, sys
status = sys.argv[1].rsplit("\n", 1)[1]
body = json.loads(sys.argv[1].rsplit("\n", 1)[0])
sys.exit(0 if status == "200" and eval(sys.argv[2]) else 1)' "$out" "$expr" || fail "$what: $out"
}

expect_refusal() {  # curl args...
    local out refusal='{"message":"client version 1.40 is too old. Minimum supported API version is 1.44, please upgrade your client to a newer version"}'
    out=$(fetch "$@") || fail "no answer from $*"
    [ "$out" = "$refusal"$'\n\n400' ] || fail "$*: $out"
}

check_new() {
    local sock=${VORLUNE_TEST_DOCKER_NEW#unix://} tcp=http://${VORLUNE_TEST_DOCKER_NEW_TCP#tcp://}
    expect_refusal --unix-socket "$sock" http://docker/v1.40/_ping
    expect_refusal "$tcp/v1.40/_ping"
    expect_ping --unix-socket "$sock" http://docker/_ping
    expect_ping "$tcp/_ping"
    expect_json "/version" 'body["MinAPIVersion"] == "1.44" and body["ApiVersion"] == "1.45"' \
        --unix-socket "$sock" http://docker/version
    # The daemon's root has a /dev of its own and a read-only /sys: "MOUNTPOINT FSTYPE OPTIONS".
    local pid mounts
    pid=$(cat "$(dirname "$sock")/dockerd.pid")
    mounts=$(awk '{ split($0, t, " - "); split(t[2], f, " "); print $5, f[1], $6 }' "/proc/$pid/mountinfo")
    [ "$(awk '$1 == "/dev"' <<<"$mounts" | tail -n 1 | cut -d' ' -f2)" = tmpfs ] ||
        fail "the trixie root's /dev is not a tmpfs of its own: $mounts"
    [ "$(awk '$1 == "/dev/pts"' <<<"$mounts" | tail -n 1 | cut -d' ' -f2)" = devpts ] ||
        fail "the trixie root has no devpts of its own: $mounts"
    awk '$1 == "/sys"' <<<"$mounts" | tail -n 1 | grep -q ' ro,' ||
        fail "the trixie root's /sys is writable: $mounts"
    local images='{t: i for i in body for t in i["RepoTags"] or []}'
    expect_json "the seeds" "(lambda tags: tags['vorlune-empty:latest']['Size'] == 0
        and tags['vorlune-seed:latest']['Size'] > 0)($images)" "$tcp/v1.44/images/json"
}

check_ssh() {
    local dest=${VORLUNE_TEST_SSH_HOST#ssh://} port out
    port=${dest##*:}
    dest=${dest%:*}
    [ -x "$VORLUNE_TEST_SSH_BIN/ssh" ] || fail "no ssh wrapper in $VORLUNE_TEST_SSH_BIN"
    export PATH="$VORLUNE_TEST_SSH_BIN:$PATH"
    out=$(printf 'GET /_ping HTTP/1.0\r\nHost: docker\r\n\r\n' |
        timeout 30 ssh -o BatchMode=yes -o ConnectTimeout=10 -p "$port" -- "$dest" docker system dial-stdio | tr -d '\r') ||
        fail "ssh dial-stdio failed: $out"
    case "$out" in
        "HTTP/1.0 200 OK"*$'\n\nOK') ;;
        *) fail "ssh dial-stdio answered: $out" ;;
    esac
    expect_seed "$VORLUNE_TEST_SSH_HOST"
}

case "${1:-}" in
    unix) check_unix ;;
    tls) check_tls ;;
    new) check_new ;;
    ssh) check_ssh ;;
    *) echo "usage: $0 unix|tls|new|ssh" >&2; exit 2 ;;
esac
echo "peer_smoke.sh: $1 ok"
