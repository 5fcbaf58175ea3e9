#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test. The tests start and
# stop their own Docker daemon, registry, TLS server and X display.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORLUNE_BUILD_DIR:-$root/build}

bash "$root/scripts/install.sh"
# The Windows build first: the Wine tests are registered only when it exists.
windows_build=${VORLUNE_WINDOWS_BUILD_DIR:-$root/build-windows}
VORLUNE_SKIP_INSTALL=1 bash "$root/scripts/build-windows.sh" "$windows_build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLUNE_WINDOWS_BUILD_DIR="$windows_build"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$(nproc)"
