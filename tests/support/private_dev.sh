# shellcheck shell=bash
# private_dev MOUNT_POINT (sourced, not run): a /dev of a root's own. Removing
# or replacing its entries never touches the host's: the nodes are binds of
# the host's, so rm and mv of them fail.
private_dev() {
    local dev=$1 node
    mount -t tmpfs -o nosuid,strictatime,mode=0755,size=65536k tmpfs "$dev"
    for node in null zero full random urandom tty; do
        : >"$dev/$node"
        mount --bind "/dev/$node" "$dev/$node"
    done
    ln -s /proc/self/fd "$dev/fd"
    ln -s /proc/self/fd/0 "$dev/stdin"
    ln -s /proc/self/fd/1 "$dev/stdout"
    ln -s /proc/self/fd/2 "$dev/stderr"
    mkdir "$dev/pts" "$dev/shm"
    mount -t devpts -o nosuid,noexec,newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$dev/pts"
    ln -s pts/ptmx "$dev/ptmx"
    mount -t tmpfs -o nosuid,nodev,noexec,mode=1777 shm "$dev/shm"
}
