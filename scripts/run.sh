#!/usr/bin/env bash
# Installs what is needed, builds, and starts Vorlune in a working folder that
# holds the distribution archive, with the Linux stand-in for `wsl` on PATH.
# Safe to run again: the archive, the imported distribution and a daemon that
# still runs are reused.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORLUNE_BUILD_DIR:-$root/build}
work=${VORLUNE_WORK_DIR:-$root/run}

bash "$root/scripts/install.sh"
# The build folder's own settings: scripts/test.sh shares it, and switching the
# build type or the tests off here would undo its build on every run.
cmake -S "$root" -B "$build" -G Ninja
cmake --build "$build" --target vorlune wsl

mkdir -p "$work"
if [ ! -f "$work/vorlune.tar.gz" ]; then
  bash "$root/tools/distro/build-archive.sh" "$work/vorlune.tar.gz"
fi
export PATH="$build/tools/bin:$PATH"
# The registration points into the working folder, so it lives there too:
# removing the folder forgets the distribution with it.
export XDG_STATE_HOME="$work/state"
cd "$work"
exec "$build/vorlune"
