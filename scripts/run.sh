#!/usr/bin/env bash
# Installs what building and running need (nothing of the tests), builds the
# app and the `wsl` stand-in, and starts Vorlune in a working folder that holds
# the distribution archive, with the stand-in on PATH. The archive is made
# while the app compiles. Safe to run again: the archive, the imported
# distribution and a daemon that still runs are reused.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VORLUNE_APP_BUILD_DIR:-$root/build-app}
work=${VORLUNE_WORK_DIR:-$root/run}

# Each step's time, for a first start that takes long; also appended to
# run-times.txt in the build folder, under the date and the commit.
mkdir -p "$build"
times_file=$build/run-times.txt
echo "# $(date -u '+%F %T') UTC, commit $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo '?')" >>"$times_file"
step_time() { echo "$1" | tee -a "$times_file"; }
started=$SECONDS
bash "$root/scripts/install.sh" run
step_time "== install: $((SECONDS - started)) s"
mkdir -p "$work"
archive_pid=
if [ ! -f "$work/vorlune.tar.gz" ]; then
    (
        bash "$root/tools/distro/build-archive.sh" "$work/vorlune.tar.gz"
        echo "== archive: $((SECONDS - started)) s"
    ) >"$work/archive.log" 2>&1 &
    archive_pid=$!
fi
started=$SECONDS
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLUNE_TESTS=OFF -DVORLUNE_BENCH=OFF
cmake --build "$build" --target vorlune wsl
step_time "== build: $((SECONDS - started)) s"
if [ -n "$archive_pid" ]; then
    if ! wait "$archive_pid"; then
        tail -20 "$work/archive.log" >&2
        echo "$0: the distribution archive could not be made (log: $work/archive.log)" >&2
        exit 1
    fi
    step_time "$(tail -n1 "$work/archive.log")"
fi
export PATH="$build/tools/bin:$PATH"
# The registration points into the working folder, so it lives there too:
# removing the folder forgets the distribution with it.
export XDG_STATE_HOME="$work/state"
cd "$work"
exec "$build/vorlune"
