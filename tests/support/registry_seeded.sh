#!/bin/bash
# Debian's docker-registry on 127.0.0.1:PORT (0: a free port), seeded through
# its own HTTP API with curl: one layer and one config blob uploaded once, then
# mounted into every other repository and a manifest PUT to each (no docker).
# Each repository seed/rNNN holds the tag v1; seed/r000 also v2 and v3. Modes:
#
#   many   plain HTTP, COUNT repositories (seed/r000 …), 250 unless given
#            VORLUNE_TEST_REGISTRY_MANY        127.0.0.1:PORT
#   token  plain HTTP with `auth: token`: 30 repositories plus stale/a and
#          access/a; tokens from token_service.py (plain HTTP, loopback), signed
#          by a key whose throwaway CA the registry trusts
#            VORLUNE_TEST_REGISTRY_TOKEN       127.0.0.1:PORT
#            VORLUNE_TEST_TOKEN_SERVICE        127.0.0.1:TPORT
#   tls    HTTPS with a certificate of a throwaway CA (for 127.0.0.1, localhost
#          and registry.vorlune.test), 12 repositories, `auth: token` with the
#          token service over HTTPS (localhost, the same CA)
#            VORLUNE_TEST_REGISTRY_TLS         127.0.0.1:PORT
#            VORLUNE_TEST_REGISTRY_TLS_CERTS   a certs.d folder: 127.0.0.1:PORT/ca.crt,
#                                              localhost:PORT/ca.crt, registry.vorlune.test:PORT/ca.crt
#            VORLUNE_TEST_REGISTRY_TLS_CA      the CA's certificate
#            VORLUNE_TEST_TLS_TOKEN_SERVICE    localhost:TPORT
#
# The registry is seeded without auth, then started again with it.
#
#   registry_seeded.sh start MODE PORT STATE_DIR [COUNT]
#   registry_seeded.sh stop STATE_DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=peer_lib.sh
. "$here/peer_lib.sh"

service=vorlune-test-registry
issuer=vorlune-test-tokens

stop_all() {
    local dir=$1
    stop_pidfile "$dir/registry.pid" 50
    stop_pidfile "$dir/tokens.pid" 20
}

# An RSA signing key for tokens with its certificate, of a CA of its own, in
# DIR/tokens; for tls, a throwaway CA and a server certificate of it in DIR/tls.
make_keys() {
    local dir=$1 mode=$2
    mkdir -m 700 "$dir/tokens"
    local t=$dir/tokens
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=vorlune-token-ca \
        -keyout "$t/ca-key.pem" -out "$t/ca.pem" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj /CN=vorlune-token-signer -keyout "$t/signer-key.pem" \
        -out "$t/signer.csr" 2>/dev/null
    openssl x509 -req -in "$t/signer.csr" -CA "$t/ca.pem" -CAkey "$t/ca-key.pem" -CAcreateserial -days 1 \
        -out "$t/signer.pem" 2>/dev/null
    [ "$mode" = tls ] || return 0
    make_tls_server "$dir/tls" IP:127.0.0.1,DNS:localhost,DNS:registry.vorlune.test
}

start_tokens() {
    local dir=$1 mode=$2 tls=()
    [ "$mode" != tls ] || tls=(--tls-cert "$dir/tls/server-cert.pem" --tls-key "$dir/tls/server-key.pem")
    rm -f "$dir/tokens/port"
    python3 "$here/token_service.py" --port-file "$dir/tokens/port" --key "$dir/tokens/signer-key.pem" \
        --cert "$dir/tokens/signer.pem" --issuer "$issuer" --service "$service" "${tls[@]}" \
        </dev/null >>"$dir/tokens.log" 2>&1 &
    echo $! >"$dir/tokens.pid"
    wait_for 100 "$!" "$dir/tokens.log" test -s "$dir/tokens/port"
}

# curl's options to reach the registry, and its base URL.
registry_curl() {
    local dir=$1 mode=$2
    curl_opts=(-s)
    base=http://127.0.0.1:$(cat "$dir/port")
    op_lines=()  # the same for each transfer of a curl config
    if [ "$mode" = tls ]; then
        curl_opts+=(--cacert "$dir/tls/ca.pem")
        op_lines+=("cacert = \"$dir/tls/ca.pem\"")
        base=https://127.0.0.1:$(cat "$dir/port")
    fi
}

answers() {  # dir mode: whether GET /v2/ answers (200, or 401 with auth)
    local code
    registry_curl "$1" "$2"
    code=$(curl "${curl_opts[@]}" --max-time 2 -o /dev/null -w '%{http_code}' "$base/v2/" 2>/dev/null) || return 1
    [ "$code" = 200 ] || [ "$code" = 401 ]
}

# Returns $lost_port when PORT was taken before the registry listened on it.
start_registry() {
    local port=$1 dir=$2 mode=$3 auth=$4 from
    if port_taken "$port"; then
        log "something already listens on 127.0.0.1:$port"
        return "$lost_port"
    fi
    mkdir -p "$dir/storage" && echo "$port" >"$dir/port" || return 1
    from=$(stat -c %s "$dir/registry.log" 2>/dev/null || echo 0)
    {
        printf 'version: 0.1\nlog:\n  level: warn\nstorage:\n  filesystem:\n    rootdirectory: %s\n' "$dir/storage"
        printf 'http:\n  addr: 127.0.0.1:%s\n' "$port"
        [ "$mode" != tls ] || printf '  tls:\n    certificate: %s\n    key: %s\n' \
            "$dir/tls/server-cert.pem" "$dir/tls/server-key.pem"
        if [ "$auth" = auth ]; then
            local scheme=http host=127.0.0.1
            [ "$mode" != tls ] || scheme=https host=localhost
            printf 'auth:\n  token:\n    realm: %s://%s:%s/token\n    service: %s\n    issuer: %s\n    rootcertbundle: %s\n' \
                "$scheme" "$host" "$(cat "$dir/tokens/port")" "$service" "$issuer" "$dir/tokens/ca.pem"
        fi
    } >"$dir/config.yml"
    docker-registry serve "$dir/config.yml" </dev/null >>"$dir/registry.log" 2>&1 &
    local pid=$!
    echo "$pid" >"$dir/registry.pid"
    if ! wait_for 300 "$pid" "$dir/registry.log" answers "$dir" "$mode"; then
        lost_race "$dir/registry.log" "$from" && return "$lost_port"
        return 1
    fi
    listens "$pid" "$port" || { log "127.0.0.1:$port answers, but not from docker-registry $pid"; return "$lost_port"; }
}

# COUNT repositories seed/r000…, and EXTRA… more, in one curl run (its
# connection kept), every answer checked.
seed() {
    local dir=$1 mode=$2 count=$3
    shift 3
    registry_curl "$dir" "$mode"
    local work=$dir/seed
    mkdir -p "$work"
    printf 'vorlune seed layer\n' >"$work/layer"
    local layer_digest layer_size config_digest config_size location
    layer_digest=sha256:$(sha256sum "$work/layer" | cut -d' ' -f1)
    layer_size=$(stat -c %s "$work/layer")
    printf '{"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":["%s"]},"config":{}}' \
        "$layer_digest" >"$work/config"
    config_digest=sha256:$(sha256sum "$work/config" | cut -d' ' -f1)
    config_size=$(stat -c %s "$work/config")
    printf '{"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json",%s,%s}' \
        "\"config\":{\"mediaType\":\"application/vnd.docker.container.image.v1+json\",\"size\":$config_size,\"digest\":\"$config_digest\"}" \
        "\"layers\":[{\"mediaType\":\"application/vnd.docker.image.rootfs.diff.tar.gzip\",\"size\":$layer_size,\"digest\":\"$layer_digest\"}]" \
        >"$work/manifest"
    local first=seed/r000 name
    # The two blobs, once: an upload started, then finished with its bytes.
    for blob in layer config; do
        location=$(curl "${curl_opts[@]}" -f -X POST -D - -o /dev/null -H 'Content-Length: 0' \
            "$base/v2/$first/blobs/uploads/" | tr -d '\r' | sed -n 's/^[Ll]ocation: //p')
        [ -n "$location" ] || { log "no upload location for $first"; return 1; }
        case "$location" in /*) location=$base$location ;; esac
        local digest=$layer_digest
        [ "$blob" = layer ] || digest=$config_digest
        curl "${curl_opts[@]}" -f -X PUT -o /dev/null -H 'Content-Type: application/octet-stream' \
            --data-binary "@$work/$blob" "$location&digest=$digest"
    done
    local names=() i
    for ((i = 0; i < count; i++)); do printf -v name 'seed/r%03d' "$i"; names+=("$name"); done
    names+=("$@")
    # Mounts first, then the manifests that name the mounted blobs: each in
    # one curl run of parallel transfers, every answer checked.
    local config=$work/curl.config transfers
    transfer() {  # method url [curl config lines]
        [ "$transfers" = 0 ] || echo next >>"$config"
        printf 'silent\nrequest = "%s"\nurl = "%s"\noutput = "/dev/null"\nwrite-out = "%%{http_code} %%{url_effective}\\n"\n' \
            "$1" "$2" >>"$config"
        shift 2
        printf '%s\n' "${op_lines[@]}" "$@" >>"$config"
        transfers=$((transfers + 1))
    }
    run_transfers() {
        local results bad
        results=$(curl "${curl_opts[@]}" --no-progress-meter --parallel --parallel-max 8 -K "$config")
        bad=$(grep -vc '^201 ' <<<"$results" || true)
        if [ "$(wc -l <<<"$results")" != "$transfers" ] || [ "$bad" != 0 ]; then
            log "seeding: $bad of $transfers requests failed:"
            grep -v '^201 ' <<<"$results" | head -5 >&2
            return 1
        fi
    }
    : >"$config"
    transfers=0
    for name in "${names[@]}"; do
        [ "$name" != "$first" ] || continue
        for digest in "$layer_digest" "$config_digest"; do
            transfer POST "$base/v2/$name/blobs/uploads/?mount=$digest&from=$first" 'header = "Content-Length: 0"'
        done
    done
    [ "$transfers" = 0 ] || run_transfers
    : >"$config"
    transfers=0
    local manifest=('header = "Content-Type: application/vnd.docker.distribution.manifest.v2+json"'
        "data-binary = \"@$work/manifest\"")
    for name in "${names[@]}"; do transfer PUT "$base/v2/$name/manifests/v1" "${manifest[@]}"; done
    for tag in v2 v3; do transfer PUT "$base/v2/$first/manifests/$tag" "${manifest[@]}"; done
    run_transfers
    rm -rf "$work"
}

case "${1:-}" in
    start)
        mode=$2 port=$3 dir=$(state_dir "$4")
        case "$mode" in many | token | tls) ;; *) echo "unknown mode $mode" >&2; exit 2 ;; esac
        stop_all "$dir"
        rm -rf "$dir"
        mkdir -p "$dir"
        [ "$mode" = many ] || { make_keys "$dir" "$mode"; start_tokens "$dir" "$mode"; }
        start_on_port "$port" start_registry "$dir" "$mode" open
        port=$(cat "$dir/port")
        case "$mode" in
            many) seed "$dir" "$mode" "${5:-250}" ;;
            token) seed "$dir" "$mode" 30 stale/a access/a ;;
            tls) seed "$dir" "$mode" 12 ;;
        esac
        if [ "$mode" != many ]; then
            # The same port again: it lies below the range that client sockets take.
            stop_pidfile "$dir/registry.pid" 50
            start_registry "$port" "$dir" "$mode" auth
        fi
        tport=$(cat "$dir/tokens/port" 2>/dev/null || true)
        case "$mode" in
            many) write_env "$dir" "VORLUNE_TEST_REGISTRY_MANY=127.0.0.1:$port" ;;
            token)
                write_env "$dir" "VORLUNE_TEST_REGISTRY_TOKEN=127.0.0.1:$port" "VORLUNE_TEST_TOKEN_SERVICE=127.0.0.1:$tport" ;;
            tls)
                for host in 127.0.0.1 localhost registry.vorlune.test; do
                    mkdir -p "$dir/certs.d/$host:$port"
                    cp "$dir/tls/ca.pem" "$dir/certs.d/$host:$port/ca.crt"
                done
                write_env "$dir" "VORLUNE_TEST_REGISTRY_TLS=127.0.0.1:$port" \
                    "VORLUNE_TEST_REGISTRY_TLS_CERTS=$dir/certs.d" "VORLUNE_TEST_REGISTRY_TLS_CA=$dir/tls/ca.pem" \
                    "VORLUNE_TEST_TLS_TOKEN_SERVICE=localhost:$tport" ;;
        esac
        log "$mode registry up on 127.0.0.1:$port (state $dir)"
        ;;
    stop)
        dir=$(realpath -m "$2")
        stop_all "$dir"
        rm -rf "$dir"
        ;;
    *) echo "usage: $0 start many|token|tls PORT STATE_DIR [COUNT] | stop STATE_DIR" >&2; exit 2 ;;
esac
