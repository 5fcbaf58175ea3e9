#!/usr/bin/env bash
# Installs what is needed, builds, and starts Vorlune in a working folder that
# holds the distribution archive, with the Linux stand-in for `wsl` on PATH.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORLUNE_BUILD_DIR:-$root/build}
work=${VORLUNE_WORK_DIR:-$root/run}

bash "$root/scripts/install.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLUNE_TESTS=OFF -DVORLUNE_BENCH=OFF
cmake --build "$build" --target vorlune wsl

mkdir -p "$work"
if [ ! -f "$work/vorlune.tar.gz" ]; then
  bash "$root/tools/distro/build-archive.sh" "$work/vorlune.tar.gz"
fi
export PATH="$build/tools/bin:$PATH"
cd "$work"
exec "$build/vorlune"
