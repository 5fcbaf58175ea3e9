#!/usr/bin/env bash
# Makes the release bundles in OUT_DIR (default ./dist):
#   vorlune_VERSION_ARCH.deb            the Linux program, the `wsl` stand-in, the archive
#   vorlune-VERSION-windows-x64.zip     vorlune.exe, vorlune.tar.gz, README.txt
# and prints their paths and sizes. Usage: bundle.sh [OUT_DIR]
#
# Builds what is missing and reuses what is there: the Linux build in
# VORLUNE_BUNDLE_BUILD_DIR (default build-bundle, Release; a folder that is
# already configured is built as it is), the Windows build in
# VORLUNE_WINDOWS_BUILD_DIR (default build-windows), the archive from
# tools/distro/build-archive.sh's cache. VORLUNE_SKIP_INSTALL=1 skips the
# install step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/dist}
build=${VORLUNE_BUNDLE_BUILD_DIR:-$root/build-bundle}
windows_build=${VORLUNE_WINDOWS_BUILD_DIR:-$root/build-windows}

if [ "${VORLUNE_SKIP_INSTALL:-0}" != 1 ]; then bash "$root/scripts/install.sh"; fi
if command -v ccache >/dev/null; then
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
    export CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
fi

version=0.1.0
if hash=$(git -C "$root" rev-parse --short=10 HEAD 2>/dev/null); then version=$version+git$hash; fi
arch=$(dpkg --print-architecture)

mkdir -p "$out"
out=$(cd "$out" && pwd)
stage=$(mktemp -d "$out/.stage.XXXXXX")
trap 'rm -rf --one-file-system "$stage"' EXIT

# The archive is made (or copied from the cache) while the programs compile.
bash "$root/tools/distro/build-archive.sh" "$stage/vorlune.tar.gz" >"$stage/archive.log" 2>&1 &
archive_pid=$!

if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORLUNE_TESTS=OFF -DVORLUNE_BENCH=OFF
fi
cmake --build "$build" --target vorlune wsl
VORLUNE_SKIP_INSTALL=1 VORLUNE_WINDOWS_TARGETS=vorlune bash "$root/scripts/build-windows.sh" "$windows_build"

if ! wait "$archive_pid"; then
    cat "$stage/archive.log" >&2
    echo "$0: the distribution archive could not be made" >&2
    exit 1
fi

# --- The Debian package ---------------------------------------------------
# Laid out as a source package's debian/vorlune, where dpkg-shlibdeps looks.
pkg=$stage/src/debian/vorlune
install -d "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/usr/lib/vorlune/bin" "$pkg/usr/share/vorlune" \
    "$pkg/usr/share/doc/vorlune"
install -m 0755 -s "$build/vorlune" "$pkg/usr/lib/vorlune/vorlune"
install -m 0755 -s "$build/tools/bin/wsl" "$pkg/usr/lib/vorlune/bin/wsl"
install -m 0644 "$stage/vorlune.tar.gz" "$pkg/usr/share/vorlune/vorlune.tar.gz"
install -m 0755 "$root/tools/bundle/vorlune-launcher.sh" "$pkg/usr/bin/vorlune"
install -m 0644 "$root/tools/bundle/README.Debian" "$pkg/usr/share/doc/vorlune/README.Debian"

printf 'Source: vorlune\n\nPackage: vorlune\nArchitecture: any\n' >"$stage/src/debian/control"
shlibs=$(cd "$stage/src" &&
    dpkg-shlibdeps -O debian/vorlune/usr/lib/vorlune/vorlune debian/vorlune/usr/lib/vorlune/bin/wsl |
    sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "$0: dpkg-shlibdeps found no libraries" >&2; exit 1; }
# Beyond the linked libraries: the OpenGL drivers libGL loads, the browser
# opener for the sign-in link, the root certificates for HTTPS.
depends="$shlibs, libgl1-mesa-dri, xdg-utils, ca-certificates"

cat >"$pkg/DEBIAN/control" <<EOF
Package: vorlune
Version: $version
Architecture: $arch
Maintainer: Vorlune developers <maintainers@vorlune.example>
Installed-Size: $(du -sk --exclude=DEBIAN "$pkg" | cut -f1)
Depends: $depends
Recommends: openssh-client
Section: utils
Priority: optional
Description: store of containerised services on your own machine
 Vorlune downloads container images, runs them and lists the running
 instances, on a Docker daemon it starts itself inside a minimal Debian
 distribution (imported from the archive in /usr/share/vorlune with the
 bundled wsl stand-in). It needs root and an X11 display.
EOF
deb=$out/vorlune_${version}_${arch}.deb
rm -f "$out"/vorlune_*_"$arch".deb
# gzip: the archive, most of the package, is compressed already.
dpkg-deb --root-owner-group -Zgzip --build "$pkg" "$deb" >/dev/null

# --- The Windows zip ------------------------------------------------------
win=$stage/zip/vorlune
mkdir -p "$win"
x86_64-w64-mingw32-strip -o "$win/vorlune.exe" "$windows_build/vorlune.exe"
ln "$stage/vorlune.tar.gz" "$win/vorlune.tar.gz"
# Windows line ends, for Notepad.
sed 's/$/\r/' "$root/tools/bundle/README-windows.txt" >"$win/README.txt"
zipfile=$out/vorlune-${version}-windows-x64.zip
rm -f "$out"/vorlune-*-windows-x64.zip
if command -v zip >/dev/null; then
    (cd "$stage/zip" && zip -q -r -D -X -n .gz "$zipfile" vorlune)
else
    python3 - "$stage/zip" "$zipfile" <<'EOF'
import os, sys, zipfile
top, dest = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(dest, "w") as z:
    for name in ("vorlune/vorlune.exe", "vorlune/vorlune.tar.gz", "vorlune/README.txt"):
        kind = zipfile.ZIP_STORED if name.endswith(".gz") else zipfile.ZIP_DEFLATED
        z.write(os.path.join(top, name), name, compress_type=kind)
EOF
fi

for f in "$deb" "$zipfile"; do
    printf '%s\t%s (%s bytes)\n' "$f" "$(du -h "$f" | cut -f1)" "$(stat -c %s "$f")"
done
