#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. The tests start and
# stop their own Docker daemon, registry, TLS server and X display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORLUNE_BUILD_DIR:-$root/build}

bash "$root/scripts/install.sh"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$(nproc)"
