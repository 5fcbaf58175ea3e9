#!/bin/bash
# A test daemon whose containers have a network, for ports published through
# it: dockerd.sh's daemon (seeded the same) with --bridge of a bridge made here,
# its name and subnet unique to the run, no iptables rules, and the userland
# proxy (docker-proxy) forwarding the published ports.
#
#   dockerd_bridge.sh start PORT STATE_DIR   make the bridge, start and seed the daemon
#   dockerd_bridge.sh stop STATE_DIR         stop the daemon, remove its state and the bridge
#
# STATE_DIR/env records VORLUNE_TEST_DOCKER_BRIDGE (127.0.0.1:PORT).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=dockerd.sh
. "$here/dockerd.sh"

# From the state folder's path: a stop finds the bridge its start made.
bridge_name() { echo "vlb$(printf '%s' "$1" | md5sum | cut -c1-10)"; }

# A 10.X.Y.0/24 that no address or route of this machine is in.
free_subnet() {
    local x y used
    used=$(ip -4 -o addr show; ip -4 route show)
    for _ in $(seq 1 50); do
        x=$((RANDOM % 250 + 1)) y=$((RANDOM % 250 + 1))
        grep -q "10\.$x\.$y\." <<<"$used" || { echo "10.$x.$y"; return 0; }
    done
    log "no free 10.X.Y.0/24"
    return 1
}

remove_bridge() {
    local name=$1
    ! ip link show "$name" >/dev/null 2>&1 || ip link delete "$name" type bridge
}

case "${1:-}" in
    start)
        port=$2
        dir=$(state_dir "$3")
        bridge=$(bridge_name "$dir")
        remove_bridge "$bridge"
        subnet=$(free_subnet)
        ip link add "$bridge" type bridge
        ip addr add "$subnet.1/24" dev "$bridge"
        ip link set "$bridge" up
        # shellcheck disable=SC2034  # read by dockerd.sh's start_daemon
        dockerd_bridge=$bridge
        main up "$port" "$dir"
        port=$(cat "$dir/port")
        write_env "$dir" "VORLUNE_TEST_DOCKER_BRIDGE=127.0.0.1:$port"
        log "daemon up on 127.0.0.1:$port with bridge $bridge ($subnet.0/24)"
        ;;
    stop)
        dir=$(realpath -m "$2")
        main stop "$dir"
        remove_bridge "$(bridge_name "$dir")"
        ;;
    *) echo "usage: $0 start PORT DIR | stop DIR" >&2; exit 2 ;;
esac
