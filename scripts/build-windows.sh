#!/usr/bin/env bash
# Cross-builds the Windows program and its tests with mingw-w64:
# BUILD_DIR/vorlune.exe (default build-windows/). Installs what it needs.
# VORLUNE_WINDOWS_TARGETS names the targets to build instead of all of them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${VORLUNE_WINDOWS_BUILD_DIR:-$root/build-windows}}

if [ "${VORLUNE_SKIP_INSTALL:-0}" != 1 ]; then bash "$root/scripts/install.sh"; fi
deps=$(bash "$root/scripts/windows-deps.sh")
openssl=$(bash "$root/scripts/windows-deps.sh" openssl)
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DVORLUNE_WIN_DEPS="$deps" -DVORLUNE_WIN_OPENSSL="$openssl"
# shellcheck disable=SC2086  # a list of target names
cmake --build "$build" -j "${VORLUNE_BUILD_JOBS:-2}" ${VORLUNE_WINDOWS_TARGETS:+--target $VORLUNE_WINDOWS_TARGETS}
