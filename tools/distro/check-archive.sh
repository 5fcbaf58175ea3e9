#!/bin/bash
# Proves a distribution archive works: imports it with wsl into a temporary
# directory, starts dockerd in it the way the app does and pings its API.
# Usage: check-archive.sh WSL_BINARY ARCHIVE [PORT]
set -euo pipefail

[ $# -ge 2 ] || { echo "usage: $0 WSL_BINARY ARCHIVE [PORT]" >&2; exit 2; }
wsl=$(realpath "$1")
archive=$(realpath "$2")
port=${3:-23775}

work=$(mktemp -d /var/tmp/vorlune-check.XXXXXX)
export XDG_STATE_HOME=$work/state
name=vorlune-check
daemon=
cleanup() {
    if [ -n "$daemon" ] && kill -0 "$daemon" 2>/dev/null; then
        kill -TERM "$daemon" 2>/dev/null || true
        for _ in $(seq 1 30); do kill -0 "$daemon" 2>/dev/null || break; sleep 1; done
        kill -KILL "$daemon" 2>/dev/null || true
    fi
    # dockerd's overlay mounts live in wsl's private namespace, gone with it.
    rm -rf --one-file-system "$work" || true
}
trap cleanup EXIT
cd "$work"

start=$(date +%s.%N)
"$wsl" --import "$name" ./wsl "$archive"
end=$(date +%s.%N)
echo "import took $(echo "$end - $start" | bc 2>/dev/null || python3 -c "print($end - $start)") s"

"$wsl" -d "$name" cat /etc/os-release | grep -q '^ID=debian' || { echo "FAIL: os-release" >&2; exit 1; }

"$wsl" -d "$name" dockerd -H "tcp://127.0.0.1:$port" --tls=false >"$work/dockerd.log" 2>&1 &
daemon=$!

for _ in $(seq 1 60); do
    if ! kill -0 "$daemon" 2>/dev/null; then
        echo "FAIL: dockerd exited" >&2
        tail -n 30 "$work/dockerd.log" >&2
        exit 1
    fi
    if [ "$(curl -s --max-time 2 "http://127.0.0.1:$port/_ping" || true)" = OK ]; then
        echo "dockerd answers on 127.0.0.1:$port:"
        curl -s "http://127.0.0.1:$port/version"
        echo
        echo PASS
        exit 0
    fi
    sleep 1
done
echo "FAIL: dockerd did not answer on 127.0.0.1:$port" >&2
tail -n 30 "$work/dockerd.log" >&2
exit 1
