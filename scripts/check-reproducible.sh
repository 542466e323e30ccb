#!/usr/bin/env bash
# Builds what we ship twice from the same sources with scripts/release.sh, in two fresh folders
# of different names, one after the other, the second with another time zone, locale and umask,
# and compares the results byte for byte. diffoscope explains a difference.
# usage: scripts/check-reproducible.sh [WORK_DIR]   (default a temporary folder, removed after)
set -euo pipefail
cd "$(dirname "$0")/.."

export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
if [ $# -ge 1 ]; then
    work=$1
    rm -rf "$work"
    mkdir -p "$work"
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi

# The sources as they stand, uncommitted changes included, without build trees.
copy_sources() {
    mkdir -p "$1"
    git ls-files -z --cached --others --exclude-standard |
        tar --null --files-from=- --ignore-failed-read -cf - | tar -xf - -C "$1"
}

SECONDS=0
copy_sources "$work/first/ilvarc"
copy_sources "$work/second-folder/sources"
"$work/first/ilvarc/scripts/release.sh" "$work/first-out" >/dev/null
echo "first build: ${SECONDS}s"
(
    umask 0002
    export TZ=XYZ-14 LC_ALL=C.UTF-8  # UTC+14, which needs no time zone data
    "$work/second-folder/sources/scripts/release.sh" "$work/second-out" >/dev/null
)
echo "both builds: ${SECONDS}s"

differ=0
for file in "$work"/first-out/*/*; do
    name=${file#"$work/first-out/"}
    if cmp -s "$file" "$work/second-out/$name"; then
        echo "same: $name $(sha256sum <"$file" | cut -c1-16)"
        continue
    fi
    echo "DIFFERENT: $name"
    differ=1
    if command -v diffoscope >/dev/null; then
        diffoscope --text - "$file" "$work/second-out/$name" | head -n 80 || true
    else
        cmp -l "$file" "$work/second-out/$name" | head -n 20 || true
    fi
done
# The Debian package and the zip carry one and the same launcher.
if ! cmp -s "$work/first-out/release/ivlaunch.exe" "$work/first-out/win32/ivlaunch.exe"; then
    echo "DIFFERENT: the launcher of the release tree and of the win32 tree"
    differ=1
fi
[ "$differ" = 0 ] || { echo "check-reproducible: two builds of the same sources differ" >&2; exit 1; }
echo "check-reproducible: all good"
