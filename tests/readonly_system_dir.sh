#!/usr/bin/env bash
# readonly_system_dir.sh WINE_RUN LOADER SERVER SHARED_PREFIX WORK TEST ENGINES
#
# Runs TEST's ReadOnlySystemDir cases with a system directory that refuses every new file, as a
# standard user's does under UAC, and a read-only folder for a cache that cannot be written
# (IVTEST_READONLY_APPDATA). Wine runs every program elevated and root ignores chmod, so the
# refusal comes from a read-only bind mount in a private mount namespace. The wineserver opens
# files for the programs, so it must start inside the namespace: the cases get a prefix of their
# own, a copy of the booted SHARED_PREFIX made in WORK, whose wineserver nothing else uses.
# Once for each installed engine: none, an older one, the one the cases pack.
# Exits 77 where the loader cannot run or no mount namespace can be made.
set -euo pipefail
wine_run=$1
loader=$2
server=$3
shared=$4
work=$5
test=$6
engines=$7

if ! "$loader" --version >/dev/null 2>&1; then
    echo "readonly_system_dir: $loader cannot run on this machine; skipped" >&2
    exit 77
fi
no_namespace() {
    echo "readonly_system_dir: no read-only bind mount in a mount namespace here; skipped" >&2
    exit 77
}
mkdir -p "$(dirname "$work")"
probe=$(mktemp -d -p "$(dirname "$work")")
trap 'rm -rf "$probe" "$work"' EXIT
# unshare makes every mount of the new namespace private. In a chroot, whose root is no mount
# point, it cannot; the namespace must then keep the mounts' propagation, which is safe only
# where a mount made in it does not show out here.
namespace=(unshare -m)
if ! "${namespace[@]}" mount --bind -o ro "$probe" "$probe" 2>/dev/null; then
    namespace=(unshare -m --propagation unchanged)
    "${namespace[@]}" mount --bind -o ro "$probe" "$probe" 2>/dev/null || no_namespace
    if mountpoint -q "$probe"; then
        umount "$probe"
        no_namespace
    fi
fi

# Boots the shared prefix if no test has yet.
"$wine_run" "$test" --gtest_list_tests >/dev/null

# Everything but what other tests create and remove meanwhile: their scratch folders at C:\,
# the temp folders and the engine they install.
prefix=$work/prefix
rm -rf "$work"
mkdir -p "$prefix"
members=(./system.reg ./user.reg ./userdef.reg ./.update-timestamp ./dosdevices)
for dir in windows users ProgramData "Program Files" "Program Files (x86)"; do
    [ ! -e "$shared/drive_c/$dir" ] || members+=("./drive_c/$dir")
done
{
    # 1: a file changed while it was read, which the exclusions leave to the registry files,
    # and those are written whole by a rename.
    tar -C "$shared" --exclude='./drive_c/users/*/Temp/*' --exclude='./drive_c/windows/temp/*' \
        --exclude='./drive_c/windows/system32/IVENGINE.DLL' \
        --exclude='./drive_c/windows/system32/~iv*' -cf - "${members[@]}" || [ $? -eq 1 ]
} | tar -C "$prefix" -xf -

export WINEPREFIX=$prefix
export WINELOADER=$loader
export WINESERVER=$server
export WINEDEBUG=${IVTEST_WINEDEBUG:--all}
# winmm as Windows looks for it, the program's folder first: a planted copy would show.
export WINEDLLOVERRIDES="mscoree,mshtml=d;winmm=n,b"
system=$prefix/drive_c/windows/system32
readonly_appdata=$work/readonly-appdata
mkdir -p "$readonly_appdata"
export IVTEST_READONLY_APPDATA="Z:${readonly_appdata//\//\\}"
status=0
for installed in none v3.1.65535.65535 default; do
    rm -f "$system/IVENGINE.DLL"
    [ "$installed" = none ] || cp "$engines/$installed/IVENGINE.DLL" "$system/"
    echo "== installed engine: $installed"
    # The wineserver ends a few seconds after its last program; the next round must not find
    # this one, whose namespace has the mount.
    if ! IVTEST_READONLY_SYSTEM_DIR=$installed "${namespace[@]}" sh -c '
            mount --bind -o ro "$1" "$1" || exit 1
            mount --bind -o ro "$5" "$5" || exit 1
            "$2" "$3" --gtest_filter="ReadOnlySystemDir.*"
            rc=$?
            "$4" -w
            exit $rc' sh "$system" "$loader" "$test" "$server" "$readonly_appdata"; then
        status=1
    fi
done
exit $status
