#!/usr/bin/env bash
# Installs every Debian package that Vorlune's build, run and tests need.
# Safe to run again.
set -euo pipefail
cd "$(dirname "$0")"
mapfile -t packages < <(grep -vE '^\s*(#|$)' packages.txt)
export DEBIAN_FRONTEND=noninteractive
# One install at a time on the machine (another clone's test run may be in
# one); apt itself would fail at once on dpkg's lock instead of waiting.
exec 9>/run/lock/vorlune-apt.lock
flock 9
apt-get update
apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${packages[@]}"
