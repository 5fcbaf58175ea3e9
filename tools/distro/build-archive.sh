#!/bin/bash
# Builds vorlune.tar.gz: a minimal Debian bookworm root filesystem with docker.io,
# ready for `wsl --import`. Usage: build-archive.sh OUT_PATH [SUITE]
#
# SUITE (default bookworm) picks another Debian release; the tests use trixie's
# newer engine. The result is cached (VORLUNE_ARCHIVE_CACHE, default
# /var/cache/vorlune/vorlune.tar.gz for bookworm, /var/cache/vorlune/SUITE-root.tar.gz
# otherwise); later runs copy the cached archive instead of rebuilding. One build
# of a cache file at a time (flock on CACHE.lock): a second run waits for the
# first one's archive. OUT_PATH and the cache must be regular files or new
# paths. Needs root.
set -euo pipefail

usage() { echo "usage: $0 OUT_PATH [SUITE]" >&2; exit 2; }
[ $# -eq 1 ] || [ $# -eq 2 ] || usage
out=$1
suite=${2:-bookworm}
case "$suite" in
    *[!a-z]* | "") echo "$0: not a Debian suite name: $suite" >&2; exit 2 ;;
esac
if [ "$suite" = bookworm ]; then
    cache=${VORLUNE_ARCHIVE_CACHE:-/var/cache/vorlune/vorlune.tar.gz}
else
    cache=${VORLUNE_ARCHIVE_CACHE:-/var/cache/vorlune/$suite-root.tar.gz}
fi

# The archive goes only where a regular file is or nothing is: rm -f, cp and
# mv -f onto /dev/null, a directory or a link would replace or fill it.
check_destination() {
    if [ -L "$2" ] || { [ -e "$2" ] && [ ! -f "$2" ]; }; then
        echo "$0: $1 $2 is not a regular file: refusing to replace it" >&2
        exit 2
    fi
}
check_destination OUT_PATH "$out"
check_destination "the cache" "$cache"

deliver() {
    check_destination OUT_PATH "$out"
    mkdir -p "$(dirname "$out")"
    if [ "$(realpath -m "$out")" = "$(realpath -m "$cache")" ]; then
        return
    fi
    rm -f "$out"
    cp --reflink=auto "$cache" "$out"
    echo "archive: $out ($(du -h "$out" | cut -f1))"
}

# A cached archive is replaced only by a whole one (mv), so reading it needs no lock.
if [ -s "$cache" ]; then
    echo "using cached archive $cache"
    deliver
    exit 0
fi

mkdir -p "$(dirname "$cache")"
exec 9>"$cache.lock"
if ! flock -n 9; then
    echo "waiting for $cache.lock: another run builds $cache"
    flock 9
fi
if [ -s "$cache" ]; then
    echo "using cached archive $cache, built by another run"
    deliver
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "$0: building the archive needs root (debootstrap)" >&2
    exit 1
fi
command -v debootstrap >/dev/null || { echo "$0: debootstrap is not installed" >&2; exit 1; }

# The Debian mirror this machine's apt already uses, in deb822 or one-line form.
find_mirror() {
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v suite="$suite" '
            /^$/ { if (uri != "" && has) { print uri; exit } uri=""; has=0; next }
            /^URIs:/ { uri=$2 }
            /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) has=1 }
            END { if (uri != "" && has) print uri }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk -v suite="$suite" '$1 == "deb" {
            i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
            if ($(i+1) == suite) print $i }' "$f"
    done
}
mirror=${VORLUNE_MIRROR:-$(find_mirror | head -n1)}
mirror=${mirror:-http://deb.debian.org/debian}

cache_dir=$(dirname "$cache")
mkdir -p "$cache_dir"
work=$(mktemp -d "$cache_dir/build.XXXXXX")
root=$work/root

cleanup() {
    # debootstrap mounts /proc and /sys inside the target; never delete through a mount.
    if [ -d "$root" ]; then
        { findmnt -rn -o TARGET | grep -F "$root" | sort -r || true; } | while read -r m; do
            umount -l "$m" || true
        done
    fi
    rm -rf --one-file-system "$work" || true
}
trap cleanup EXIT

start=$(date +%s)
echo "debootstrap $suite from $mirror"
# iptables is a dependency of docker.io; dockerd also wants ca-certificates for registries.
# After bookworm the docker CLI is a package of its own.
packages=docker.io,ca-certificates
[ "$suite" = bookworm ] || packages=$packages,docker-cli
debootstrap --variant=minbase --include="$packages" \
    "$suite" "$root" "$mirror"

# No /etc/docker/daemon.json: dockerd's defaults (docker0 bridge, iptables, overlay2)
# work in the host's network namespace that the distribution shares.
echo vorlune >"$root/etc/hostname"

chroot "$root" apt-get clean
rm -rf "$root"/var/lib/apt/lists/* "$root"/var/cache/apt/* \
    "$root"/var/cache/debconf/*-old "$root"/var/log/*.log \
    "$root"/var/log/apt/* "$root"/debootstrap "$root"/tmp/* "$root"/var/tmp/*

tmp_archive=$work/vorlune.tar.gz
tar --numeric-owner --xattrs --xattrs-include='security.capability' \
    -C "$root" -czf "$tmp_archive" .
mv -f "$tmp_archive" "$cache"
end=$(date +%s)
echo "built $cache in $((end - start)) s ($(du -h "$cache" | cut -f1))"
deliver
