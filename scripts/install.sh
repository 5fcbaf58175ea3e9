#!/usr/bin/env bash
# Installs the Debian packages Vorlune needs. Safe to run again; does nothing
# when every package is there already.
#   install.sh        everything: building, running, the tests, the benchmarks
#   install.sh run    only what building and running the app need
set -euo pipefail
cd "$(dirname "$0")"
lists=(packages-run.txt packages-test.txt)
case "${1:-all}" in
    run) lists=(packages-run.txt) ;;
    all) ;;
    *) echo "usage: $0 [run|all]" >&2; exit 2 ;;
esac
mapfile -t packages < <(grep -hvE '^\s*(#|$)' "${lists[@]}")
missing=$(dpkg-query -W -f='${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null | grep -vc '^ii' || true)
installed=$(dpkg-query -W -f='${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null | grep -c '^ii' || true)
if [ "$missing" = 0 ] && [ "$installed" = "${#packages[@]}" ]; then
    exit 0
fi
export DEBIAN_FRONTEND=noninteractive
# One install at a time on the machine (another clone's test run may be in
# one); apt itself would fail at once on dpkg's lock instead of waiting.
# /run/lock is missing in a container or chroot with a bare /run.
mkdir -p /run/lock
exec 9>/run/lock/vorlune-apt.lock
flock 9
apt-get update
apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${packages[@]}"
