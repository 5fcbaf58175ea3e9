#!/bin/bash
# Runs COMMAND in a network namespace of its own with its loopback up, so that
# the fixed addresses it listens on (127.0.0.1:443) clash with
# no other test run on the machine. Its processes are the caller's to stop.
#
#   in_netns.sh COMMAND [ARGS...]
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
exec unshare --net -- bash -c 'ip link set lo up && exec "$@"' in_netns.sh "$@"
