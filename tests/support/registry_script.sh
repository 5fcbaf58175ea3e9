#!/bin/bash
# The scripted registry of registry_script.py, its listeners on free ports,
# its TLS listener's certificate of a throwaway CA (for 127.0.0.1, localhost
# and registry.vorlune.test). STATE_DIR/env records
#   VORLUNE_TEST_SCRIPTED          127.0.0.1:PORT   plain HTTP, and the token service
#   VORLUNE_TEST_SCRIPTED_OTHER    localhost:PORT   another host, plain HTTP
#   VORLUNE_TEST_SCRIPTED_TLS      127.0.0.1:PORT   HTTPS
#   VORLUNE_TEST_SCRIPTED_PROXY    127.0.0.1:PORT   the CONNECT proxy for *.vorlune.test
#   VORLUNE_TEST_SCRIPTED_CERTS    a certs.d folder trusting the CA for the TLS
#                                  listener as 127.0.0.1, localhost,
#                                  registry.vorlune.test and other.vorlune.test
#                                  (which its certificate does not name)
#
#   registry_script.sh start STATE_DIR
#   registry_script.sh stop STATE_DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=peer_lib.sh
. "$here/peer_lib.sh"

case "${1:-}" in
    start)
        dir=$(state_dir "$2")
        stop_pidfile "$dir/script.pid" 20
        rm -rf "$dir"
        mkdir -p "$dir"
        make_tls_server "$dir/tls" IP:127.0.0.1,DNS:localhost,DNS:registry.vorlune.test
        python3 "$here/registry_script.py" "$dir/ports" "$dir/tls/server-cert.pem" "$dir/tls/server-key.pem" \
            </dev/null >>"$dir/script.log" 2>&1 &
        echo $! >"$dir/script.pid"
        wait_for 100 "$!" "$dir/script.log" test -s "$dir/ports"
        port() { sed -n "s/^$1=//p" "$dir/ports"; }
        tls=$(port TLS)
        for host in 127.0.0.1 localhost registry.vorlune.test other.vorlune.test; do
            mkdir -p "$dir/certs.d/$host:$tls"
            cp "$dir/tls/ca.pem" "$dir/certs.d/$host:$tls/ca.crt"
        done
        write_env "$dir" "VORLUNE_TEST_SCRIPTED=127.0.0.1:$(port MAIN)" "VORLUNE_TEST_SCRIPTED_OTHER=localhost:$(port OTHER)" \
            "VORLUNE_TEST_SCRIPTED_TLS=127.0.0.1:$tls" "VORLUNE_TEST_SCRIPTED_PROXY=127.0.0.1:$(port PROXY)" \
            "VORLUNE_TEST_SCRIPTED_CERTS=$dir/certs.d"
        log "scripted registry up: $(paste -sd' ' "$dir/ports") (state $dir)"
        ;;
    stop)
        dir=$(realpath -m "$2")
        stop_pidfile "$dir/script.pid" 20
        rm -rf "$dir"
        ;;
    *) echo "usage: $0 start STATE_DIR | stop STATE_DIR" >&2; exit 2 ;;
esac
