#!/usr/bin/env bash
# build-archive.sh delivers only onto a regular file or a new path: any other
# OUT_PATH or cache is refused before anything is locked, built, copied or
# removed. Runs in a mount namespace with a /dev of its own, so that a script
# that did not refuse removes only that namespace's /dev/null; a recording
# debootstrap on PATH stands in for the real one.
#   build_archive_test.sh BUILD_ARCHIVE_SCRIPT
set -uo pipefail

script=$(realpath "$1")
if [ -z "${VORLUNE_ARCHIVE_TEST_NS:-}" ]; then
    [ "$(id -u)" -eq 0 ] || { echo "FAIL: needs root for a mount namespace"; exit 1; }
    exec env VORLUNE_ARCHIVE_TEST_NS=1 unshare --mount --propagation private bash "$0" "$script"
fi
mount -t tmpfs -o mode=0755 tmpfs /dev || { echo "FAIL: cannot mount a /dev of our own"; exit 1; }
mknod -m 0666 /dev/null c 1 3

base=$(mktemp -d /tmp/vorlune-archive-test.XXXXXX)
trap 'rm -rf "$base"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# What a destination is and holds, to see that it was left alone.
describe() {
    if [ -L "$1" ]; then
        echo "link to $(readlink "$1")"
    elif [ -d "$1" ]; then
        echo "dir $(stat -c '%i %a' "$1")"; ls -la "$1"
    elif [ -e "$1" ]; then
        stat -c '%F %i %t:%T %s %a' "$1"; [ -f "$1" ] && cat "$1"
    else
        echo missing
    fi
}

# A fresh folder with a cached archive, a directory with a file, a link to
# /dev/null, a fifo and a regular file; the recording debootstrap in its bin.
prepare() {
    w=$base/$1
    mkdir -p "$w/bin" "$w/dir"
    echo "the cached archive" >"$w/cache.tar.gz"
    echo mine >"$w/dir/mine"
    ln -s /dev/null "$w/link"
    mkfifo "$w/fifo"
    echo old >"$w/file"
    printf '#!/bin/sh\ntouch "%s/debootstrap-ran"\nexit 1\n' "$w" >"$w/bin/debootstrap"
    chmod +x "$w/bin/debootstrap"
}

run_script() {
    PATH="$w/bin:$PATH" VORLUNE_ARCHIVE_CACHE=$2 bash "$script" "$1" >"$w/log" 2>&1
}

# label|OUT_PATH|cache ("" for the folder's cached archive); @ is the folder.
refused=(
    "/dev/null as OUT_PATH|/dev/null|"
    "a directory as OUT_PATH|@/dir|"
    "a link to /dev/null as OUT_PATH|@/link|"
    "a fifo as OUT_PATH|@/fifo|"
    "/dev/null as the cache|@/new.tar.gz|/dev/null"
    "a directory as the cache|@/new.tar.gz|@/dir"
)
n=0
for row in "${refused[@]}"; do
    IFS='|' read -r label out cache <<<"$row"
    n=$((n + 1))
    prepare "case$n"
    out=${out//@/$w}
    cache=${cache//@/$w}
    cache=${cache:-$w/cache.tar.gz}
    out_before=$(describe "$out")
    cache_before=$(describe "$cache")
    run_script "$out" "$cache"
    status=$?
    [ "$status" -eq 2 ] || fail "$label: status $status, not 2: $(cat "$w/log")"
    grep -q "is not a regular file: refusing to replace it" "$w/log" || fail "$label: no refusal in: $(cat "$w/log")"
    grep -q "using cached archive" "$w/log" && fail "$label: delivered the cached archive first"
    [ -e "$w/debootstrap-ran" ] && fail "$label: debootstrap ran"
    [ -e "$cache.lock" ] && fail "$label: took the cache's lock"
    [ "$(describe "$out")" = "$out_before" ] || fail "$label: OUT_PATH changed: $(describe "$out")"
    [ "$(describe "$cache")" = "$cache_before" ] || fail "$label: the cache changed: $(describe "$cache")"
    if [ ! -c /dev/null ]; then
        fail "$label: /dev/null was replaced"
        rm -rf /dev/null && mknod -m 0666 /dev/null c 1 3
    fi
done

# A new path and a regular file get the cached archive.
for target in new.tar.gz file; do
    prepare "deliver-$target"
    run_script "$w/$target" "$w/cache.tar.gz" || fail "delivery to $target failed: $(cat "$w/log")"
    [ "$(cat "$w/$target" 2>/dev/null)" = "the cached archive" ] || fail "$target does not hold the cached archive"
    [ -e "$w/debootstrap-ran" ] && fail "debootstrap ran beside a cached archive"
done

[ "$failures" -eq 0 ] || exit 1
echo "PASS: ${#refused[@]} destinations refused, 2 delivered"
