#!/usr/bin/env bash
# Signed packaged programs under Wine, one for each padding (0 to 7 bytes) that signing puts in
# front of the certificate table: osslsigncode accepts each, and each runs as it would unsigned
# (engine installed, arguments, exit code). A payload byte changed after signing breaks the
# signature and fails as any damaged record does. A payload added inside the certificate table
# after signing, which leaves the signature valid, never runs.
# Usage: signed_run_test.sh BIN_DIR WINE_RUN WINE_PREFIX
set -euo pipefail
bin=$1
wine_run=$2
prefix=$3

# shellcheck source=wine_prelude.sh
source "$(dirname "$0")/wine_prelude.sh"

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=signed-run-test \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
sign() { osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -in "$1" -out "$2" >/dev/null; }
verify_signature() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >/dev/null 2>&1; }

engine="$bin/engines/default/IVENGINE.DLL"
installed="$prefix/drive_c/windows/system32/IVENGINE.DLL"
arguments='one "two  three"'
expected_args=$(printf '%s' "$arguments" | od -An -tx1 | tr -d ' \n')

# Stored (level 0) records make the file one byte longer for each byte of script, so eight
# lengths in a row give every padding.
declare -A programs
for extra in 0 1 2 3 4 5 6 7; do
    script="$work/script-$extra.ivs"
    {
        printf '#%*s\n' "$extra" ''
        echo "report $(winpath "$work")\\report.txt"
        echo "exit 42"
    } >"$script"
    program="$work/unsigned-$extra.exe"
    "$wine_run" "$bin/ivpack.exe" build -o "$(winpath "$work")\\unsigned-$extra.exe" \
        --launcher "$(winpath "$bin/ivlaunch.exe")" --script "$(winpath "$script")" \
        --script-name RUN.COD --engine "$(winpath "$engine")" --level 0 >/dev/null
    size=$(stat -c %s "$program")
    programs[$(( (8 - size % 8) % 8 ))]=$program
done
[ "${#programs[@]}" -eq 8 ] || fail "paddings covered: ${!programs[*]}"

run() {
    "$wine_run" "$bin/run_packaged.exe" "\"$(winpath "$1")\" $arguments"
}

for padding in 0 1 2 3 4 5 6 7; do
    signed="$work/signed-$padding.exe"
    sign "${programs[$padding]}" "$signed"
    verify_signature "$signed" || fail "padding $padding: osslsigncode rejects the signed program"
    rm -f "$installed" "$work/report.txt"
    output=$(run "$signed")
    [[ $output == *"exit code: 42 "* ]] || fail "padding $padding: $output"
    cmp -s "$installed" "$engine" || fail "padding $padding: the engine was not installed"
    args=$(sed -n 's/^args=//p' "$work/report.txt")
    [ "$args" = "$expected_args" ] || fail "padding $padding: arguments $args"
    echo "padding $padding: signed, verified, ran with exit code 42"
done

# Flip a bit in the first record's compressed data: 52 bytes behind its record header (44 bytes)
# and segment prefix (8), at the first-record offset that the trailer holds.
damaged="$work/damaged.exe"
cp "$work/signed-3.exe" "$damaged"
/usr/bin/python3 - "$damaged" "$(stat -c %s "${programs[3]}")" <<'PY'
import struct, sys
path, payload_end = sys.argv[1], int(sys.argv[2])
data = bytearray(open(path, "rb").read())
first = struct.unpack_from("<I", data, payload_end - 278 + 8)[0]
data[first + 52 + 1] ^= 0x40
open(path, "wb").write(data)
PY
if verify_signature "$damaged"; then fail "osslsigncode accepts a changed payload"; fi
output=$(run "$damaged")
[[ $output == *"box: Error: EXE does not contain script code!"* ]] || fail "damaged: $output"
[[ $output == *"exit code: -1 "* ]] || fail "damaged: $output"
echo "a changed payload byte: signature rejected, the launcher reports the damaged script"

# A second payload appended inside the certificate table after signing, the table's sizes grown
# to cover it. The table is not hashed, so the signature still verifies; the launcher reads only
# what the signature covers, and nothing of the appended payload runs or is installed.
appended_script="$work/appended.ivs"
printf 'report %s\\appended.txt\nexit 99\n' "$(winpath "$work")" >"$appended_script"
"$wine_run" "$bin/ivpack.exe" build -o "$(winpath "$work")\\appended.exe" \
    --launcher "$(winpath "$bin/ivlaunch.exe")" --script "$(winpath "$appended_script")" \
    --script-name RUN.COD --engine "$(winpath "$bin/engines/v4.0.0.0/IVENGINE.DLL")" >/dev/null
sign "$bin/ivlaunch.exe" "$work/signed-launcher.exe"
tamper() { /usr/bin/python3 "$(dirname "$0")/tamper_signed.py" "$1" "$work/appended.exe" "$2"; }
tamper "$work/signed-3.exe" "$work/tampered.exe"
tamper "$work/signed-launcher.exe" "$work/tampered-launcher.exe"
for tampered in tampered tampered-launcher; do
    file="$work/$tampered.exe"
    verify_signature "$file" || fail "$tampered: osslsigncode rejects it, so this is no attack"
    rm -f "$installed" "$work/report.txt" "$work/appended.txt"
    output=$(run "$file")
    if [ "$tampered" = tampered ]; then
        [[ $output == *"exit code: 42 "* ]] || fail "$tampered: $output"
        cmp -s "$installed" "$engine" || fail "$tampered: not the signed engine installed"
    else
        [[ $output == *"box: Error: EXE is not an Ilvarc script!"* ]] || fail "$tampered: $output"
        [[ $output == *"exit code: -1 "* ]] || fail "$tampered: $output"
        [ ! -e "$installed" ] || fail "$tampered: an engine was installed"
    fi
    [ ! -e "$work/appended.txt" ] || fail "$tampered: the appended script ran"
    if verdict=$("$wine_run" "$bin/ivpack.exe" verify "$(winpath "$file")" 2>&1); then
        fail "$tampered: ivpack verify accepts it"
    fi
    [[ $verdict == *"tampered: a payload trailer inside the certificate table"* ]] ||
        fail "$tampered: ivpack verify says $verdict"
    echo "$tampered: signature still verifies; ran only what it covers; ivpack: tampered"
done
