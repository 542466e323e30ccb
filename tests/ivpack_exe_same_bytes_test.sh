#!/usr/bin/env bash
# ivpack.exe under Wine and the Linux ivpack write the same bytes: a build from options, a build
# from a project file, a repack with a new engine, and the project file init writes. Needs the
# Linux ivpack (the native preset's), else skipped.
# Usage: ivpack_exe_same_bytes_test.sh BIN_DIR WINE_RUN LINUX_IVPACK ICON
set -euo pipefail
bin=$1
wine_run=$2
linux=$3
icon=$4

[ -x "$linux" ] || { echo "no Linux ivpack at $linux (build the native preset): skipped"; exit 77; }
# shellcheck source=wine_prelude.sh
source "$(dirname "$0")/wine_prelude.sh"
export SOURCE_DATE_EPOCH=1234567890

# The same relative paths on both sides, from the same working folder.
mkdir -p "$work/in" "$work/windows" "$work/linux"
cp "$bin/ivlaunch.exe" "$icon" "$work/in/"
cp "$bin/engines/default/IVENGINE.DLL" "$work/in/engine.dll"
cp "$bin/engines/v4.0.0.0/IVENGINE.DLL" "$work/in/engine4.dll"
printf 'exit 7\n' >"$work/in/app.ivs"
seq 1 2000 >"$work/in/data.bin"
icon_name=$(basename "$icon")
options=(--launcher in/ivlaunch.exe --script in/app.ivs --script-name APP.COD
         --engine in/engine.dll --icon "in/$icon_name" --file-version 1.2.3.4
         --version-string "CompanyName=Same Bytes" --add in/data.bin=DATA.BIN
         --execution-level requireAdministrator)
cd "$work"
for side in windows linux; do
    if [ $side = windows ]; then run=("$wine_run" "$bin/ivpack.exe"); else run=("$linux"); fi
    "${run[@]}" build -o $side/built.exe "${options[@]}" >/dev/null
    "${run[@]}" init --project $side/ivpack.toml -o built.exe --launcher in/ivlaunch.exe \
        --script in/app.ivs --engine in/engine.dll --icon "in/$icon_name" \
        --version-string "CompanyName=Same Bytes" --add in/data.bin >/dev/null
    "${run[@]}" build --project $side/ivpack.toml -o $side/project.exe >/dev/null
    "${run[@]}" repack $side/built.exe -o $side/repacked.exe --launcher in/ivlaunch.exe \
        --engine in/engine4.dll --file-version 2.0.0.0 >/dev/null
done
for file in built.exe ivpack.toml project.exe repacked.exe; do
    cmp "windows/$file" "linux/$file" || fail "$file: ivpack.exe and the Linux ivpack differ"
    echo "$file: the same bytes ($(stat -c %s "linux/$file") bytes)"
done
