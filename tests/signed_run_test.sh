#!/usr/bin/env bash
# Signed packaged programs under Wine, one for each padding (0 to 7 bytes) that signing puts in
# front of the certificate table: osslsigncode accepts each, and each runs as it would unsigned
# (engine installed, arguments, exit code). A payload byte changed after signing breaks the
# signature and fails as any damaged record does.
# Usage: signed_run_test.sh BIN_DIR WINE_RUN WINE_PREFIX
set -euo pipefail
bin=$1
wine_run=$2
prefix=$3

"$wine_run" --version >/dev/null 2>&1 || exit 77

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
winpath() { printf 'Z:%s' "$(realpath "$1" | sed 's|/|\\|g')"; }
fail() { echo "FAIL: $*" >&2; exit 1; }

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
