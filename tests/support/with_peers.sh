#!/bin/bash
# Runs a test with the addresses of the peers it needs, read as it starts from
# the files their fixtures' start scripts wrote (PEERS/FIXTURE/env, KEY=VALUE a
# line) and exported as they are.
#
#   with_peers.sh PEERS FIXTURE[,FIXTURE...] COMMAND [ARGS...]
#
# A fixture without its file fails the test: its peer is not up. Two fixtures
# giving one key two values fail it too.
set -euo pipefail

fail() { echo "with_peers.sh: $*" >&2; exit 1; }

[ $# -ge 3 ] || { echo "usage: $0 PEERS FIXTURE[,FIXTURE...] COMMAND [ARGS...]" >&2; exit 2; }
peers=$1
IFS=, read -ra fixtures <<<"$2"
shift 2

declare -A given_by=()
for fixture in "${fixtures[@]}"; do
    file=$peers/$fixture/env
    [ -s "$file" ] || fail "no $file: the $fixture fixture is not up"
    while IFS= read -r line; do
        key=${line%%=*}
        value=${line#*=}
        [[ $line == *=* && $key =~ ^[A-Z][A-Z0-9_]*$ ]] || fail "$file: not KEY=VALUE: '$line'"
        if [ -n "${given_by[$key]:-}" ] && [ "${!key}" != "$value" ]; then
            fail "$key differs in the files of ${given_by[$key]} and $fixture"
        fi
        given_by[$key]=$fixture
        export "$key=$value"
    done <"$file"
done
exec "$@"
