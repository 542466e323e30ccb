#!/usr/bin/env bash
# The installable toolset, as a user gets it: installs the release build into a temporary
# prefix, packs the sample with the installed ivpack and no --launcher, runs the program under
# Wine, checks the launcher's size, lists and checks the Debian package (lintian, the manual
# page) and the Windows zip.
# Needs the release and win32 presets built (scripts/test.sh does so).
set -euo pipefail
cd "$(dirname "$0")/.."

version=$(sed -n 's/^project(ilvarc VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check-toolset: $*" >&2; exit 1; }
LAUNCHER_SIZE_LIMIT=$(sed -n 's/^ILVARC_LAUNCHER_SIZE_LIMIT:INTERNAL=//p' build/release/CMakeCache.txt)
[ -n "$LAUNCHER_SIZE_LIMIT" ] || fail "build/release names no launcher size limit"

echo "== install into a temporary prefix"
prefix=$work/prefix
cmake --install build/release --prefix "$prefix" >/dev/null
for file in bin/ivpack share/ilvarc/ivlaunch.exe share/man/man1/ivpack.1.gz \
    share/doc/ivpack/README.md share/doc/ivpack/copyright share/doc/ivpack/changelog.gz; do
    [ -f "$prefix/$file" ] || fail "not installed: $file"
done
size=$(stat -c %s "$prefix/share/ilvarc/ivlaunch.exe")
echo "installed launcher: $size bytes (limit $LAUNCHER_SIZE_LIMIT)"
[ "$size" -le "$LAUNCHER_SIZE_LIMIT" ] || fail "the launcher is $size bytes"
"$prefix/bin/ivpack" --version | grep -qx "ivpack $version" || fail "ivpack --version"

echo "== the installed ivpack packs without --launcher"
# In the build tree, which the test prefix reaches through drive Z: as it does all of /.
program=build/release/toolset-check/hello.exe
mkdir -p "$(dirname "$program")"
rm -f "$program"
output=$("$prefix/bin/ivpack" build -o "$program" --script examples/hello.ivs \
    --script-name HELLO.COD --engine build/win32/bin/engines/default/IVENGINE.DLL)
echo "$output"
grep -qF "launcher: $prefix/share/ilvarc/ivlaunch.exe" <<<"$output" || fail "launcher not named"
if build/win32/wine-run.sh --version >/dev/null 2>&1; then
    windowsPath="Z:$(realpath "$program" | sed 's|/|\\|g')"
    run=$(xvfb-run -a build/win32/wine-run.sh build/win32/bin/run_packaged.exe \
        "\"$windowsPath\" one")
    echo "$run"
    grep -q "exit code: 42 " <<<"$run" || fail "the packaged program did not run to its end"
else
    echo "(this kernel cannot run 32-bit programs: the packed program is not started)"
fi

echo "== the Debian package"
(cd build/release && cpack -G DEB >/dev/null)
deb=build/release/ivpack_${version}_amd64.deb
[ -f "$deb" ] || deb=$(ls build/release/ivpack_"$version"_*.deb)
dpkg-deb -c "$deb" | awk '{ print $NF }' | tee "$work/deb.txt"
for file in ./usr/bin/ivpack ./usr/share/ilvarc/ivlaunch.exe ./usr/share/man/man1/ivpack.1.gz \
    ./usr/share/doc/ivpack/README.md ./usr/share/doc/ivpack/copyright \
    ./usr/share/doc/ivpack/changelog.gz ./usr/share/doc/ivpack/notices/zlib.copyright.txt \
    ./usr/share/doc/ivpack/notices/CLI11.copyright.txt \
    ./usr/share/doc/ivpack/notices/toml++.copyright.txt; do
    grep -qx "$file" "$work/deb.txt" || fail "not in the Debian package: $file"
done
dpkg-deb -f "$deb" Package Version Depends
dpkg-deb -x "$deb" "$work/deb"
size=$(stat -c %s "$work/deb/usr/share/ilvarc/ivlaunch.exe")
[ "$size" -le "$LAUNCHER_SIZE_LIMIT" ] || fail "the package's launcher is $size bytes"
"$work/deb/usr/bin/ivpack" --version | grep -qx "ivpack $version" || fail "packaged ivpack"

echo "== lintian"
# Errors and warnings fail; informational tags are shown. (It says so when run as root.)
lintian --fail-on error,warning --display-info "$deb" >"$work/lintian.txt" 2>&1 ||
    { cat "$work/lintian.txt"; fail "lintian finds fault with the Debian package"; }
grep -v "running with root privileges" "$work/lintian.txt" || true

echo "== the manual page"
page=$work/deb/usr/share/man/man1/ivpack.1.gz
MANWIDTH=80 man --warnings -l "$page" >"$work/man.txt" 2>"$work/man-warnings.txt" ||
    fail "man -l $page failed"
[ ! -s "$work/man-warnings.txt" ] || { cat "$work/man-warnings.txt"; fail "man -l warns"; }
grep -q "ivpack $version" "$work/man.txt" || fail "the manual page is not of version $version"
head -n 12 "$work/man.txt"

echo "== the Windows zip"
(cd build/win32 && cpack -G ZIP >/dev/null)
zip=build/win32/ivpack-$version-windows-x86.zip
unzip -Z1 "$zip" | tee "$work/zip.txt"
for file in ivpack.exe ivlaunch.exe README.md ivpack.txt notices/zlib.copyright.txt \
    notices/toml++.copyright.txt; do
    grep -qx "$file" "$work/zip.txt" || fail "not in the zip: $file"
done
# The manual, as text with Windows line ends, of this version and with every command.
unzip -p "$zip" ivpack.txt >"$work/manual.txt"
grep -q "ivpack $version" "$work/manual.txt" || fail "the zip's manual is not of version $version"
for command in build init repack list verify extract version; do
    grep -q "^   $command"$'\r'"\$" "$work/manual.txt" || fail "the zip's manual lacks $command"
done
unzip -o -q "$zip" ivlaunch.exe -d "$work/zip"
size=$(stat -c %s "$work/zip/ivlaunch.exe")
[ "$size" -le "$LAUNCHER_SIZE_LIMIT" ] || fail "the zip's launcher is $size bytes"
echo "check-toolset: all good"
