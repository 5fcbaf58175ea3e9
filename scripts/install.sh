#!/usr/bin/env bash
# Installs every Debian package that Vorlune's build, run and tests need.
# Safe to run again.
set -euo pipefail
cd "$(dirname "$0")"
mapfile -t packages < <(grep -vE '^\s*(#|$)' packages.txt)
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${packages[@]}"
