#!/usr/bin/env bash
# ivpack.exe repacks, under Wine, a signed program that has an icon, version strings, a manifest
# and a further record, with a new engine: the new program names the launcher it carries, runs
# with the new engine, keeps its face (every icon, icon group, version and manifest resource, as
# pefile reads them) and every record, and is unsigned, which repack warns of. A program repacked
# with the same launcher and engine is the same bytes.
# Usage: repack_run_test.sh BIN_DIR WINE_RUN WINE_PREFIX ICON
set -euo pipefail
bin=$1
wine_run=$2
prefix=$3
icon=$4

# shellcheck source=wine_prelude.sh
source "$(dirname "$0")/wine_prelude.sh"

ivpack() { "$wine_run" "$bin/ivpack.exe" "$@"; }
engine="$bin/engines/default/IVENGINE.DLL"
new_engine="$bin/engines/v4.0.0.0/IVENGINE.DLL"
installed="$prefix/drive_c/windows/system32/IVENGINE.DLL"
w=$(winpath "$work")
export SOURCE_DATE_EPOCH=1234567890

printf 'report %s\\report.txt\nexit 42\n' "$w" >"$work/run.ivs"
seq 1 3000 >"$work/data.bin"
cat >"$work/app.manifest" <<'XML'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security><requestedPrivileges>
    <requestedExecutionLevel level="asInvoker" uiAccess="false"/>
  </requestedPrivileges></security></trustInfo>
</assembly>
XML
ivpack build -o "$w\\old.exe" --launcher "$(winpath "$bin/ivlaunch.exe")" \
    --script "$w\\run.ivs" --script-name RUN.COD --engine "$(winpath "$engine")" \
    --icon "$(winpath "$icon")" --file-version 1.2.3.4 --version-string "CompanyName=Repack Example" \
    --version-string "ProductName=Hello" --manifest "$w\\app.manifest" --add "$w\\data.bin=DATA.BIN" \
    >/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=repack-run-test \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -in "$work/old.exe" \
    -out "$work/signed.exe" >/dev/null

# Without --launcher: the one beside ivpack.exe, as in the Windows zip.
output=$(ivpack repack "$w\\signed.exe" -o "$w\\new.exe" --engine "$(winpath "$new_engine")" 2>&1)
echo "$output"
[[ $output == *"its signature does not carry over: sign $w\\new.exe"* ]] ||
    fail "no warning of the signature: $output"
list=$(ivpack list "$w\\new.exe")
version=$(ivpack --version | tr -d '\r')
[[ $list == *"launcher: ${version}'s"* ]] || fail "the launcher is not named: $list"
[[ $list == *"engine version: 4.0.0.0"* ]] || fail "not the new engine's version: $list"
[[ $list != *"signed:"* ]] || fail "still signed: $list"
ivpack verify "$w\\new.exe" | tr -d '\r' | grep -Fqx "$w\\new.exe: OK, 3 records" ||
    fail "verify: $(ivpack verify "$w\\new.exe")"

# The face, resource for resource: type, name, language and the data's hash.
face() {
    /usr/bin/python3 - "$1" <<'PY'
import hashlib, pefile, sys
pe = pefile.PE(sys.argv[1])
for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
    if kind.id not in (3, 14, 16, 24):
        continue
    for name in kind.directory.entries:
        for language in name.directory.entries:
            entry = language.data.struct
            data = pe.get_data(entry.OffsetToData, entry.Size)
            print(kind.id, name.id, language.id, hashlib.sha256(data).hexdigest()[:16])
PY
}
face "$work/old.exe" >"$work/old-face.txt"
face "$work/new.exe" >"$work/new-face.txt"
cat "$work/new-face.txt"
[ "$(cut -d' ' -f1 "$work/old-face.txt" | sort -u | tr '\n' ' ')" = "14 16 24 3 " ] ||
    fail "the old program lacks part of its face"
cmp -s "$work/old-face.txt" "$work/new-face.txt" || fail "the face changed"

mkdir "$work/old-records" "$work/new-records"
for name in SCRIPT.COD DATA.BIN IVENGINE.DLL; do
    ivpack extract "$w\\old.exe" "$name" "$w\\old-records\\" >/dev/null
    ivpack extract "$w\\new.exe" "$name" "$w\\new-records\\" >/dev/null
done
cmp -s "$work/old-records/SCRIPT.COD" "$work/new-records/SCRIPT.COD" || fail "the script changed"
cmp -s "$work/old-records/DATA.BIN" "$work/new-records/DATA.BIN" || fail "the record changed"
cmp -s "$work/new-records/IVENGINE.DLL" "$new_engine" || fail "not the new engine"

rm -f "$installed" "$work/report.txt"
run=$("$wine_run" "$bin/run_packaged.exe" "\"$w\\new.exe\"")
[[ $run == *"exit code: 42 "* ]] || fail "the repacked program did not run: $run"
cmp -s "$installed" "$new_engine" || fail "the new engine was not installed"
[ -s "$work/report.txt" ] || fail "the engine wrote no report"
echo "repacked with a new engine: ran with it, face and records kept, signature dropped"

ivpack repack "$w\\old.exe" -o "$w\\same.exe" --launcher "$(winpath "$bin/ivlaunch.exe")" >/dev/null
cmp "$work/old.exe" "$work/same.exe" || fail "repacked with the same launcher and engine, not the same bytes"
echo "repacked with the same launcher and engine: the same bytes"
