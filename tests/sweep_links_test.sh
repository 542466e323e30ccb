#!/usr/bin/env bash
# The sweep of abandoned run directories never follows a link. In the temp folder, beside a real
# abandoned run directory, which is swept: a Unix symbolic link named like one, pointing at a
# folder with a file elsewhere, and a real one holding a link to a file elsewhere. Wine shows the
# first as a directory and the second as a plain file. After a run, what they point at is still
# there.
# Usage: sweep_links_test.sh BIN_DIR WINE_RUN
set -euo pipefail
bin=$1
wine_run=$2

# shellcheck source=wine_prelude.sh
source "$(dirname "$0")/wine_prelude.sh"

temp="$work/temp"
mkdir -p "$temp" "$work/folder"
echo keep >"$work/folder/KEEP.TXT"
echo keep >"$work/file.txt"
# Process id FFFFFFF0 names no process (Wine's are small multiples of 4): abandoned.
ln -s "$work/folder" "$temp/IVRFFFFFFF0-1"
mkdir "$temp/IVRFFFFFFF0-2"
echo old >"$temp/IVRFFFFFFF0-2/OLD.COD"
ln -s "$work/file.txt" "$temp/IVRFFFFFFF0-2/LINK.TXT"
mkdir "$temp/IVRFFFFFFF0-3"
echo old >"$temp/IVRFFFFFFF0-3/OLD.COD"

echo 'exit 0' >"$work/script.ivs"
"$wine_run" "$bin/ivpack.exe" build -o "$(winpath "$work")\\prog.exe" \
    --launcher "$(winpath "$bin/ivlaunch.exe")" --script "$(winpath "$work/script.ivs")" \
    --script-name RUN.COD --engine "$(winpath "$bin/engines/default/IVENGINE.DLL")" >/dev/null
output=$(RUN_PACKAGED_TEMP=$(winpath "$temp") "$wine_run" "$bin/run_packaged.exe" \
    "\"$(winpath "$work/prog.exe")\"")
[[ $output == "exit code: 0 "* ]] || fail "the run: $output"

[ -f "$work/folder/KEEP.TXT" ] || fail "a file behind a linked run directory was deleted"
[ -L "$temp/IVRFFFFFFF0-1" ] || fail "the linked run directory was removed"
[ -f "$work/file.txt" ] || fail "the file a link in a run directory points at was deleted"
[ -L "$temp/IVRFFFFFFF0-2/LINK.TXT" ] || fail "a link in a run directory was removed"
[ ! -e "$temp/IVRFFFFFFF0-2/OLD.COD" ] || fail "a regular file beside a link was kept"
[ ! -e "$temp/IVRFFFFFFF0-3" ] || fail "a real abandoned run directory was kept"
leftover=$(find "$temp" -mindepth 1 -maxdepth 1 -name 'IVR*' ! -name 'IVRFFFFFFF0-*')
[ -z "$leftover" ] || fail "the run left $leftover"
echo "links in the temp folder: followed by none; the real abandoned run directory swept"
