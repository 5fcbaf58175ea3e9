#!/usr/bin/env bash
# The release bundles as a user gets them: scripts/bundle.sh makes both from
# the given builds, then
#   - the zip holds exactly vorlune/{vorlune.exe,vorlune.tar.gz,README.txt};
#     the exe is the Windows build's (stripped), a 64-bit GUI program importing no DLL
#     but Windows' own; the archive is the one in the Debian package;
#   - the Debian package is installed with apt-get in a fresh Debian bookworm
#     root (debootstrap --variant=minbase, cached), which resolves its Depends
#     from the mirror; there no library of the program or the stand-in is
#     missing, `vorlune` without a display ends with status 1 and "Error: ..."
#     after making its working folder, the stand-in answers `wsl --status`
#     and shadows no `wsl` on the user's PATH; started under Xvfb (in a
#     network namespace of its own), `vorlune` imports the packaged archive
#     and starts the daemon in it, which answers root on the socket
#     /run/vorlune/docker.sock and nobody else, listens on no tcp port, and
#     the app ends with status 0 on Ctrl-C.
#
#   bundle_test.sh LINUX_BUILD_DIR WINDOWS_BUILD_DIR SCRATCH_DIR
#
# The root runs in mount and PID namespaces of their own (pivot_root into an
# overlay of the cached root, a /dev of its own): its mounts and processes end
# with it. Needs root and Debian's mirror.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source_root=$(cd "$here/../.." && pwd)

fail() { echo "FAIL: $*" >&2; exit 1; }
log() { echo "bundle: $*"; }

# --- Inside the fresh root, after pivot_root -------------------------------
if [ "${1:-}" = --in-root ]; then
    export PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive HOME=/root
    unset DISPLAY WAYLAND_DISPLAY XDG_DATA_HOME XDG_STATE_HOME
    deb=$(ls /mnt/dist/vorlune_*.deb)
    apt-get update -q
    apt-get install -y -q "$deb"
    dpkg -s vorlune | grep -q '^Status: install ok installed' || fail "vorlune is not installed"

    for bin in /usr/lib/vorlune/vorlune /usr/lib/vorlune/bin/wsl; do
        libs=$(ldd "$bin") || fail "ldd $bin"
        if grep 'not found' <<<"$libs"; then fail "$bin misses libraries"; fi
    done
    # The stand-in is for Vorlune alone; Debian has another `wsl`.
    if command -v wsl; then fail "a wsl is on the user's PATH"; fi

    status=0
    vorlune >/tmp/out 2>/tmp/err || status=$?
    cat /tmp/out /tmp/err
    [ "$status" = 1 ] || fail "vorlune without a display ended with status $status, not 1"
    grep -q '^Error: ' /tmp/err || fail "no 'Error: ...' on standard error"
    work=/root/.local/share/vorlune
    [ "$(readlink -f "$work/vorlune.tar.gz")" = /usr/share/vorlune/vorlune.tar.gz ] ||
        fail "$work/vorlune.tar.gz does not lead to the packaged archive"

    # What the launcher gives the program: the working folder, its state
    # folder and the stand-in first on PATH.
    export XDG_STATE_HOME=$work/state PATH=/usr/lib/vorlune/bin:$PATH
    wsl --status || fail "wsl --status"

    # The whole start as a user makes it: the window under Xvfb, the import of
    # the packaged archive, the daemon inside it.
    apt-get install -y -q --no-install-recommends xvfb curl
    exec nsenter --net=/run/app-net bash "$0" --app
fi

if [ "${1:-}" = --app ]; then
    work=/root/.local/share/vorlune
    export XDG_STATE_HOME=$work/state PATH=/usr/lib/vorlune/bin:$PATH
    Xvfb :7 -nolisten tcp >/tmp/xvfb.log 2>&1 &
    for _ in $(seq 100); do [ -S /tmp/.X11-unix/X7 ] && break; sleep 0.1; done
    [ -S /tmp/.X11-unix/X7 ] || { cat /tmp/xvfb.log; fail "Xvfb did not start"; }
    DISPLAY=:7 vorlune >/tmp/app.out 2>/tmp/app.err &
    app=$!
    socket=/run/vorlune/docker.sock
    ping_daemon() { [ "$(curl -s --max-time 2 --unix-socket "$socket" http://localhost/_ping)" = OK ]; }
    # Bounded, not timed: the import and the daemon's start take a while.
    for _ in $(seq 600); do
        kill -0 "$app" 2>/dev/null || break
        (ping_daemon) 2>/dev/null && break
        sleep 0.5
    done
    if ! (ping_daemon) 2>/dev/null; then
        cat /tmp/app.out /tmp/app.err
        tail -30 "$work/dockerd.log" 2>/dev/null || true
        fail "no daemon answers on $socket"
    fi
    # Listening sockets of this network namespace, the app's alone (state 0A).
    listening=$(awk '$4 == "0A"' /proc/net/tcp /proc/net/tcp6)
    [ -z "$listening" ] || fail "something listens on tcp: $listening"
    # curl's 7: it could not connect.
    status=0
    setpriv --reuid=65534 --regid=65534 --clear-groups \
        curl -sS --max-time 2 --unix-socket "$socket" http://localhost/_ping || status=$?
    [ "$status" = 7 ] || fail "another user was not refused the daemon's socket (curl ended with $status)"
    kill -0 "$app" || { cat /tmp/app.out /tmp/app.err; fail "vorlune ended"; }
    cat /tmp/app.out
    for line in "Importing vorlune wsl image" "Run docker"; do
        grep -qx "$line" /tmp/app.out || fail "the app did not say '$line'"
    done
    os=$(wsl -d vorlune cat /etc/os-release) || fail "wsl -d vorlune cat /etc/os-release"
    grep -q '^VERSION_CODENAME=bookworm$' <<<"$os" || fail "the distribution is not bookworm: $os"
    kill -INT "$app"
    status=0
    wait "$app" || status=$?
    cat /tmp/app.err
    [ "$status" = 0 ] || fail "vorlune ended with status $status after Ctrl-C"
    # dockerd and Xvfb end with this PID namespace.
    echo "in-root checks passed"
    exit 0
fi

# --- In the namespaces, before pivot_root ---------------------------------
if [ "${1:-}" = --in-ns ]; then
    lower=$2 scratch=$3 dist=$4 apt_cache=$5
    # shellcheck source=../support/private_dev.sh
    . "$source_root/tests/support/private_dev.sh"
    merged=$scratch/merged
    mkdir -p "$scratch/upper" "$scratch/work" "$merged"
    mount -t overlay overlay -o "lowerdir=$lower,upperdir=$scratch/upper,workdir=$scratch/work" "$merged"
    mount -t proc -o nosuid,nodev,noexec proc "$merged/proc"
    mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$merged/sys"
    # dockerd in the distribution needs the cgroup hierarchy.
    mount --rbind /sys/fs/cgroup "$merged/sys/fs/cgroup"
    private_dev "$merged/dev"
    mount -t tmpfs -o nosuid,nodev,mode=0755 tmpfs "$merged/run"
    # The app runs in a network namespace of its own, kept by a bind on this
    # file (apt still uses the host's network), where nothing may listen on tcp.
    : >"$merged/run/app-net"
    unshare --net="$merged/run/app-net" true
    [ "$(stat -L -c %i "$merged/run/app-net")" != "$(stat -L -c %i /proc/self/ns/net)" ] ||
        fail "the app's network namespace is this one"
    nsenter --net="$merged/run/app-net" ip link set lo up
    mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$merged/tmp"
    mkdir -p "$merged/mnt/dist"
    mount --bind -o ro "$dist" "$merged/mnt/dist"
    mount --bind "$apt_cache" "$merged/var/cache/apt/archives"
    cp "$source_root/tests/bundle/bundle_test.sh" "$merged/tmp/bundle_test.sh"
    # Replaced, not written through: the root's may be a link to a host path.
    rm -f "$merged/etc/resolv.conf"
    cp -L /etc/resolv.conf "$merged/etc/resolv.conf"
    cd "$merged"
    mkdir -p .host
    pivot_root . .host
    cd /
    umount -l /.host
    rmdir /.host
    exec bash /tmp/bundle_test.sh --in-root
fi

# --- On the host ----------------------------------------------------------
[ $# -eq 3 ] || { echo "usage: $0 LINUX_BUILD_DIR WINDOWS_BUILD_DIR SCRATCH_DIR" >&2; exit 2; }
linux_build=$(realpath "$1")
windows_build=$(realpath "$2")
scratch_parent=$3
[ "$(id -u)" = 0 ] || fail "needs root"
cache_dir=${VORLUNE_BUNDLE_ROOT_CACHE:-/var/cache/vorlune}
bare_root=$cache_dir/bookworm-minbase
apt_cache=$cache_dir/bookworm-apt-archives

mkdir -p "$scratch_parent"
scratch=$(mktemp -d "$(realpath "$scratch_parent")/run.XXXXXX")
cleanup() {
    # The namespace's mounts end with it; never delete through one regardless.
    if findmnt -rn -o TARGET | grep -qF "$scratch"; then
        echo "bundle: mounts left under $scratch; not removing it" >&2
        return
    fi
    rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT
dist=$scratch/dist

log "making the bundles"
VORLUNE_SKIP_INSTALL=1 VORLUNE_BUNDLE_BUILD_DIR=$linux_build VORLUNE_WINDOWS_BUILD_DIR=$windows_build \
    bash "$source_root/scripts/bundle.sh" "$dist"
debs=("$dist"/vorlune_*.deb)
zips=("$dist"/vorlune-*-windows-x64.zip)
if [ ${#debs[@]} != 1 ] || [ ! -f "${debs[0]}" ]; then fail "not one .deb in $dist"; fi
if [ ${#zips[@]} != 1 ] || [ ! -f "${zips[0]}" ]; then fail "not one zip in $dist"; fi
deb=${debs[0]} zip=${zips[0]}

log "checking the zip"
mkdir "$scratch/deb"
dpkg-deb -x "$deb" "$scratch/deb"
x86_64-w64-mingw32-strip -o "$scratch/vorlune.exe" "$windows_build/vorlune.exe"
python3 - "$zip" "$scratch/vorlune.exe" "$scratch/deb/usr/share/vorlune/vorlune.tar.gz" <<'EOF'
import hashlib, struct, sys, zipfile

zip_path, exe_path, archive_path = sys.argv[1:]
def fail(what):
    sys.exit("FAIL: " + what)
def digest(f):
    h = hashlib.sha256()
    for block in iter(lambda: f.read(1 << 20), b""):
        h.update(block)
    return h.hexdigest()

with zipfile.ZipFile(zip_path) as z:
    names = sorted(z.namelist())
    if names != ["vorlune/README.txt", "vorlune/vorlune.exe", "vorlune/vorlune.tar.gz"]:
        fail(f"zip members {names}")
    exe = z.read("vorlune/vorlune.exe")
    with z.open("vorlune/vorlune.tar.gz") as f:
        archive_digest = digest(f)
    readme = z.read("vorlune/README.txt").decode()

# strip writes the time, and so a new checksum, into the PE header; the rest
# must be the same bytes.
def timeless(image):
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    out = bytearray(image)
    out[pe + 8:pe + 12] = bytes(4)
    out[pe + 24 + 64:pe + 24 + 68] = bytes(4)
    return bytes(out)
with open(exe_path, "rb") as f:
    if timeless(exe) != timeless(f.read()):
        fail("vorlune.exe in the zip is not the Windows build's, stripped")
with open(archive_path, "rb") as f:
    if archive_digest != digest(f):
        fail("vorlune.tar.gz in the zip differs from the Debian package's")
if "WSL" not in readme or "\r\n" not in readme:
    fail("README.txt does not speak of WSL in Windows lines")

# PE header: machine, optional header magic, subsystem, import table.
pe = struct.unpack_from("<I", exe, 0x3C)[0]
if exe[:2] != b"MZ" or exe[pe:pe + 4] != b"PE\0\0":
    fail("vorlune.exe is not a PE file")
machine, nsections = struct.unpack_from("<HH", exe, pe + 4)
opt_size = struct.unpack_from("<H", exe, pe + 20)[0]
opt = pe + 24
magic = struct.unpack_from("<H", exe, opt)[0]
subsystem = struct.unpack_from("<H", exe, opt + 68)[0]
if machine != 0x8664 or magic != 0x20B:
    fail(f"vorlune.exe is not a 64-bit x86 program (machine {machine:#x}, magic {magic:#x})")
if subsystem != 2:
    fail(f"vorlune.exe's subsystem is {subsystem}, not the GUI (2)")

sections = []
for i in range(nsections):
    s = opt + opt_size + 40 * i
    vsize, vaddr, rsize, raddr = struct.unpack_from("<IIII", exe, s + 8)
    sections.append((vaddr, max(vsize, rsize), raddr))
def at(rva):
    for vaddr, size, raddr in sections:
        if vaddr <= rva < vaddr + size:
            return raddr + rva - vaddr
    fail(f"RVA {rva:#x} is in no section")
def cstring(rva):
    o = at(rva)
    return exe[o:exe.index(b"\0", o)].decode()
import_rva = struct.unpack_from("<I", exe, opt + 112 + 8)[0]
dlls, o = [], at(import_rva)
while True:
    name_rva = struct.unpack_from("<I", exe, o + 12)[0]
    if name_rva == 0:
        break
    dlls.append(cstring(name_rva).lower())
    o += 20
# What a statically linked program may import: Windows' own libraries.
windows_own = ("kernel32", "user32", "gdi32", "shell32", "advapi32", "ws2_32", "crypt32", "bcrypt",
               "winhttp", "opengl32", "ole32", "oleaut32", "imm32", "msvcrt", "ucrtbase", "api-ms-win-",
               "ntdll", "mswsock", "iphlpapi", "secur32", "dwmapi", "comdlg32", "winmm", "shlwapi",
               "userenv", "rpcrt4", "ncrypt", "dnsapi", "version", "uxtheme")
foreign = [d for d in dlls if not d.startswith(windows_own)]
if not dlls or foreign:
    fail(f"vorlune.exe imports {foreign or 'nothing'}; every DLL: {dlls}")
print("zip: members, exe (PE32+ GUI, imports " + ", ".join(dlls) + "), archive and read-me as expected")
EOF

log "checking the package's fields and files"
fields=$(dpkg-deb -f "$deb" Package Architecture Depends)
echo "$fields"
depends=$(dpkg-deb -f "$deb" Depends)
for want in libglfw3 libarchive13 libssl3 libgl1-mesa-dri xdg-utils ca-certificates; do
    grep -qE "(^|, )$want( |,|$)" <<<"$depends" || fail "Depends names no $want"
done
files=$(dpkg-deb -c "$deb")
for want in ./usr/bin/vorlune ./usr/lib/vorlune/vorlune ./usr/lib/vorlune/bin/wsl ./usr/share/vorlune/vorlune.tar.gz; do
    grep -qE " $want\$" <<<"$files" || fail "the package holds no $want"
done
if grep -E ' \./usr/(s?bin|local)/wsl$' <<<"$files"; then fail "the stand-in is on the default PATH"; fi

# A bare bookworm, made once on the machine; used read-only as an overlay's
# lower layer under a shared lock, replaced only under the exclusive one.
root_ready() { [ -x "$bare_root/usr/bin/apt-get" ]; }
# The URI this machine's apt uses for a suite, in deb822 or one-line form.
find_mirror() {  # suite
    local f
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        awk -v suite="$1" '/^$/ { uri=""; next }
             /^URIs:/ { uri=$2 }
             /^Suites:/ { for (i = 2; i <= NF; i++) if ($i == suite) { print uri; exit } }' "$f"
    done
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$f" ] || continue
        awk -v suite="$1" '$1 == "deb" { i = 2; if ($i ~ /^\[/) { while ($i !~ /\]$/) i++; i++ }
             if ($(i+1) == suite) print $i }' "$f"
    done
}
mkdir -p "$cache_dir" "$apt_cache/partial"
exec 8>"$bare_root.lock"
if ! root_ready; then
    flock -x 8
    if ! root_ready; then
        mirror=${VORLUNE_MIRROR:-$(find_mirror bookworm | head -n1)}
        security=$(find_mirror bookworm-security | head -n1)
        mirror=${mirror:-http://deb.debian.org/debian}
        log "debootstrap bookworm from $mirror into $bare_root"
        tmp=$(mktemp -d "$bare_root.XXXXXX")
        if ! debootstrap --variant=minbase bookworm "$tmp" "$mirror" >"$tmp.log" 2>&1; then
            tail -20 "$tmp.log"
            # debootstrap mounts /proc and /sys inside; never delete through a mount.
            findmnt -rn -o TARGET | grep -F "$tmp" | sort -r | xargs -r -n1 umount -l
            rm -rf --one-file-system "$tmp" "$tmp.log"
            fail "debootstrap"
        fi
        rm -f "$tmp.log"
        # The suites of a fresh install: the release, its updates and, where
        # this machine has them, security updates.
        {
            echo "deb $mirror bookworm main"
            echo "deb $mirror bookworm-updates main"
            [ -z "$security" ] || echo "deb $security bookworm-security main"
        } >"$tmp/etc/apt/sources.list"
        chroot "$tmp" apt-get clean
        rm -rf "$bare_root"
        mv -T "$tmp" "$bare_root"
    fi
fi
flock -s 8

log "installing the package in a fresh bookworm root"
# One run at a time uses the shared download cache.
exec 7>"$apt_cache.lock"
flock -x 7
# A /proc of the new PID namespace: unshare --net above names its own process
# by that namespace's number, which the host's /proc knows as another.
unshare --mount --pid --fork --mount-proc --propagation private \
    bash "$0" --in-ns "$bare_root" "$scratch/root" "$dist" "$apt_cache" || fail "the fresh root's checks"
log "passed"
