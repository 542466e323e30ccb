#!/bin/sh
# fault_mounts.sh mount|unmount DIR: small file systems for the launcher's fault tests.
#   DIR/full      a 256 KiB tmpfs, for a script that does not fit
#   DIR/readonly  a read-only tmpfs, for a temp directory that cannot be written
# Each holds a file "mounted", so the tests can tell a mount from a plain directory. And, for
# what Wine cannot make from the Windows side:
#   DIR/links     appdata/Ilvarc/Engines, a Unix symbolic link to the empty folder elsewhere
set -eu
action=$1
dir=$2

unmount() {
    for name in full readonly; do
        if mountpoint -q "$dir/$name"; then
            umount "$dir/$name"
        fi
    done
    rm -rf "$dir/links"
}

case $action in
mount)
    if [ "$(id -u)" -ne 0 ]; then
        echo "fault_mounts: mounting needs root" >&2
        exit 1
    fi
    unmount
    mkdir -p "$dir/full" "$dir/readonly"
    mount -t tmpfs -o size=256k,mode=0755 ivtest-full "$dir/full"
    touch "$dir/full/mounted"
    mount -t tmpfs -o size=64k,mode=0755 ivtest-readonly "$dir/readonly"
    touch "$dir/readonly/mounted"
    mount -o remount,ro "$dir/readonly"
    mkdir -p "$dir/links/appdata/Ilvarc" "$dir/links/elsewhere"
    ln -s ../../elsewhere "$dir/links/appdata/Ilvarc/Engines"
    ;;
unmount)
    unmount
    ;;
*)
    echo "usage: fault_mounts.sh mount|unmount DIR" >&2
    exit 2
    ;;
esac
