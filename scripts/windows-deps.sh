#!/usr/bin/env bash
# Builds the Windows dependencies with mingw-w64 from Debian's own sources.
#   windows-deps.sh           Dear ImGui (with its GLFW and OpenGL 3 backends),
#                             GLFW and GoogleTest
#   windows-deps.sh openssl   OpenSSL's static libssl and libcrypto
# Boost comes as headers straight from /usr/include. Each result is a prefix,
# cached under /var/cache/vorlune/win-deps/<versions>; prints its path.
# Safe to run again, and from two clones at once: one builds a prefix, under
# the lock <prefix>.lock, and the other takes its result.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$root/cmake/mingw-w64.cmake
cache_root=${VORLUNE_WIN_DEPS_CACHE:-/var/cache/vorlune/win-deps}

# A deb-src twin of the Debian entry the machine already uses; apt under
# scripts/install.sh's lock.
ensure_deb_src() {
    local list=/etc/apt/sources.list.d/vorlune-deb-src.sources
    if apt-get source --print-uris imgui >/dev/null 2>&1; then return; fi
    exec 7>/run/lock/vorlune-apt.lock
    flock 7
    if apt-get source --print-uris imgui >/dev/null 2>&1; then exec 7>&-; return; fi
    local uri
    uri=$(grep -hE '^URIs:.*/debian/?$' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1 | awk '{print $2}')
    [ -n "$uri" ] || uri=$(grep -hE '^deb\s+\S+/debian/?\s' /etc/apt/sources.list 2>/dev/null | head -n1 | awk '{print $2}')
    [ -n "$uri" ] || { echo "windows-deps: no Debian mirror found in the apt sources" >&2; exit 1; }
    cat >"$list" <<SOURCES
Types: deb-src
URIs: $uri
Suites: bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    apt-get update >&2
    exec 7>&-
}

# Holds PREFIX.lock until the script ends; the caller checks again for a
# prefix that another run completed meanwhile.
lock_prefix() {  # prefix
    mkdir -p "$cache_root"
    exec 9>"$1.lock"
    flock -n 9 || { echo "windows-deps: waiting for $1.lock" >&2; flock 9; }
}

source_version() { apt-cache showsrc "$1" | awk '/^Version:/ {print $2; exit}'; }

# Only what TLS to a Docker daemon needs, as static libraries. No DSO loading,
# no configuration file read at start, and OPENSSLDIR where Windows keeps it:
# the build prefix would name a folder like C:\var\cache\..., which any user
# may create and fill.
build_openssl() {
    local version key prefix work src
    version=$(source_version openssl)
    key="openssl-${version}_gcc-${compiler_version}_v1"
    prefix=$cache_root/$key
    [ -f "$prefix/.complete" ] || lock_prefix "$prefix"
    if [ -f "$prefix/.complete" ]; then
        echo "$prefix"
        return
    fi
    work=${VORLUNE_WIN_DEPS_WORK:-$(mktemp -d /tmp/vorlune-win-deps.XXXXXX)}
    echo "windows-deps: building $key in $work" >&2
    mkdir -p "$work" "$cache_root"
    rm -rf "$prefix.partial"
    (cd "$work" && apt-get source --download-only "openssl=$version" >&2 && \
        dpkg-source --no-check -x openssl_*.dsc >&2)
    src=$(find "$work" -maxdepth 1 -type d -name 'openssl-[0-9]*' | head -n1)
    local windows_dir='C:/Program Files/Common Files/SSL'
    local dirs=(OPENSSLDIR="$windows_dir" ENGINESDIR="$windows_dir/engines-3" MODULESDIR="$windows_dir/ossl-modules")
    (cd "$src" && \
        CC=x86_64-w64-mingw32-gcc-posix AR=x86_64-w64-mingw32-ar RANLIB=x86_64-w64-mingw32-ranlib \
        RC=x86_64-w64-mingw32-windres ./Configure mingw64 --prefix="$prefix.partial" --libdir=lib \
            no-shared no-tests no-module no-dso no-engine no-legacy no-autoload-config no-ui-console \
            no-comp no-ct no-ocsp no-cms no-cmp no-ts no-srp no-psk no-gost no-dtls no-srtp no-sctp \
            no-ssl-trace no-aria no-bf no-camellia no-cast no-idea no-md4 no-mdc2 no-rc2 no-rc4 \
            no-seed no-siphash no-sm2 no-sm3 no-sm4 no-whirlpool >&2 && \
        make -j "${VORLUNE_BUILD_JOBS:-2}" "${dirs[@]}" build_libs >&2 && \
        make "${dirs[@]}" install_dev >&2)
    printf 'openssl %s\nx86_64-w64-mingw32-gcc-posix %s\n' "$version" "$compiler_version" >"$prefix.partial/versions.txt"
    touch "$prefix.partial/.complete"
    rm -rf "$prefix"
    mv "$prefix.partial" "$prefix"
    [ -n "${VORLUNE_WIN_DEPS_WORK:-}" ] || rm -rf "$work"
    echo "$prefix"
}

ensure_deb_src
compiler_version=$(x86_64-w64-mingw32-g++-posix -dumpfullversion)
if [ "${1:-}" = openssl ]; then
    build_openssl
    exit 0
fi
imgui_version=$(source_version imgui)
glfw_version=$(source_version glfw3)
gtest_version=$(dpkg-query -W -f '${Version}' googletest)
key="imgui-${imgui_version}_glfw-${glfw_version}_gtest-${gtest_version}_gcc-${compiler_version}_v2"
prefix=$cache_root/$key
[ -f "$prefix/.complete" ] || lock_prefix "$prefix"
if [ -f "$prefix/.complete" ]; then
    echo "$prefix"
    exit 0
fi

work=${VORLUNE_WIN_DEPS_WORK:-$(mktemp -d /tmp/vorlune-win-deps.XXXXXX)}
echo "windows-deps: building $key in $work" >&2
mkdir -p "$work" "$cache_root"
rm -rf "$prefix.partial"
mkdir -p "$prefix.partial/include" "$prefix.partial/lib"
(cd "$work" && apt-get source --download-only imgui glfw3 >&2 && \
    for dsc in imgui_*.dsc glfw3_*.dsc; do dpkg-source --no-check -x "$dsc" >&2; done)
imgui_src=$(find "$work" -maxdepth 1 -type d -name 'imgui-[0-9]*' | head -n1)
glfw_src=$(find "$work" -maxdepth 1 -type d -name 'glfw3-[0-9]*' | head -n1)

cmake -S "$glfw_src" -B "$work/glfw-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix.partial" -DBUILD_SHARED_LIBS=OFF \
    -DGLFW_BUILD_EXAMPLES=OFF -DGLFW_BUILD_TESTS=OFF -DGLFW_BUILD_DOCS=OFF >&2
cmake --build "$work/glfw-build" -j2 >&2
cmake --install "$work/glfw-build" >&2

cmake -S /usr/src/googletest -B "$work/gtest-build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix.partial" -DBUILD_SHARED_LIBS=OFF \
    -Dgtest_disable_pthreads=OFF >&2
cmake --build "$work/gtest-build" -j2 >&2
cmake --install "$work/gtest-build" >&2

# ImGui has no build system of its own: the core and the two backends, one library.
mkdir -p "$prefix.partial/include/imgui/backends" "$work/imgui-build"
cp "$imgui_src"/*.h "$prefix.partial/include/imgui/"
cp "$imgui_src"/backends/imgui_impl_glfw.h "$imgui_src"/backends/imgui_impl_opengl3.h \
   "$imgui_src"/backends/imgui_impl_opengl3_loader.h "$prefix.partial/include/imgui/backends/"
cp "$imgui_src"/misc/cpp/imgui_stdlib.h "$prefix.partial/include/imgui/"
objects=()
for file in imgui.cpp imgui_draw.cpp imgui_tables.cpp imgui_widgets.cpp imgui_demo.cpp \
            misc/cpp/imgui_stdlib.cpp backends/imgui_impl_glfw.cpp backends/imgui_impl_opengl3.cpp; do
    object=$work/imgui-build/$(basename "$file" .cpp).o
    x86_64-w64-mingw32-g++-posix -std=c++17 -O2 -I"$imgui_src" -I"$prefix.partial/include" \
        -c "$imgui_src/$file" -o "$object" &
    objects+=("$object")
    # At most two compilers at a time.
    if (( ${#objects[@]} % 2 == 0 )); then wait; fi
done
wait
x86_64-w64-mingw32-ar rcs "$prefix.partial/lib/libimgui.a" "${objects[@]}"

cat >"$prefix.partial/versions.txt" <<VERSIONS
imgui $imgui_version
glfw3 $glfw_version
googletest $gtest_version
x86_64-w64-mingw32-g++-posix $compiler_version
VERSIONS
touch "$prefix.partial/.complete"
rm -rf "$prefix"
mv "$prefix.partial" "$prefix"
[ -n "${VORLUNE_WIN_DEPS_WORK:-}" ] || rm -rf "$work"
echo "$prefix"
