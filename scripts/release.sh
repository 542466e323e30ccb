#!/usr/bin/env bash
# Builds what we ship from this tree, and only that, and prints its SHA-256 sums: ivpack, the
# launcher and the Debian package (release preset), ivpack.exe, ivlaunch.exe and the Windows zip
# (win32 preset). Two runs on the same commit give the same bytes (scripts/check-reproducible.sh),
# so a release is checked by running this on its commit and comparing the sums (README.md).
# Beside them in OUT_DIR, toolchain.txt names the versions of the tools and libraries used.
# usage: scripts/release.sh [OUT_DIR]    (default build/shipped; the trees are build/shipped-*)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-build/shipped}

# The packages' time stamps: the commit's time unless SOURCE_DATE_EPOCH says otherwise. The
# programs must not depend on it, so they are built without it.
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
unset SOURCE_DATE_EPOCH
# Trees of their own: the shipped targets alone, without the tests and benchmarks, and cpack
# without building everything first.
options=(-DILVARC_BUILD_TESTS=OFF -DILVARC_BUILD_BENCH=OFF -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON)
release=build/shipped-release
win32=build/shipped-win32
log=$(mktemp)
trap 'rm -f "$log"' EXIT
quiet() { "$@" >"$log" 2>&1 || { cat "$log" >&2; echo "release: failed: $*" >&2; exit 1; }; }

quiet cmake --preset release -B "$release" "${options[@]}"
quiet cmake --build "$release" --target ivpack ivlaunch_win32 ivpack_docs
quiet cmake --preset win32 -B "$win32" "${options[@]}"
quiet cmake --build "$win32" --target ivpack ivlaunch ivpack_docs
rm -f "$release"/*.deb "$win32"/*.zip
# cpack's Debian generator gives the package's members the modes the umask leaves.
export SOURCE_DATE_EPOCH=$epoch
(umask 022 && cd "$release" && quiet cpack -G DEB)
(umask 022 && cd "$win32" && quiet cpack -G ZIP)

rm -rf "$out"
mkdir -p "$out/release" "$out/win32"
cp "$release"/bin/ivpack "$release"/share/ilvarc/ivlaunch.exe "$release"/*.deb "$out/release/"
cp "$win32"/bin/ivpack.exe "$win32"/bin/ivlaunch.exe "$win32"/*.zip "$out/win32/"
# Another version of one of these can change the bytes: whoever rebuilds needs the same.
dpkg-query -W -f='${Package} ${Version}\n' cmake ninja-build gcc-12 g++-12 binutils libc6-dev \
    libstdc++-12-dev zlib1g-dev libcli11-dev libtomlplusplus-dev gcc-mingw-w64-i686-posix g++-mingw-w64-i686-posix \
    binutils-mingw-w64-i686 mingw-w64-i686-dev libz-mingw-w64-dev dpkg-dev gzip groff-base \
    >"$out/toolchain.txt"
echo "SOURCE_DATE_EPOCH $epoch" >>"$out/toolchain.txt"
(cd "$out" && sha256sum release/* win32/*)
