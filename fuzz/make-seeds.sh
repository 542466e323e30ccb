#!/usr/bin/env bash
# Seed corpora for the fuzz targets, made from our own tools and files:
#   make-seeds.sh OUT IVPACK SEGMENT_SEEDER ENGINES_DIR PE_SAMPLES_DIR TARGET...
set -euo pipefail
out=$1 ivpack=$2 seeder=$3 engines=$4 samples=$5
shift 5

rm -rf "$out"
for target in "$@"; do
    mkdir -p "$out/$target"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Packages: a stub in the launcher's place keeps the inputs small; one carries a real engine.
printf 'MZ stub launcher\n' >"$work/launcher.exe"
printf 'print hello\nexit 0\n' >"$work/small.cod"
head -c 3000 /dev/urandom >"$work/random.bin"
for i in $(seq 1 300); do echo "print line $i of a longer script"; done >"$work/long.cod"
head -c 2000 /dev/zero >"$work/zeros.bin"
pack() {
    local name=$1
    shift
    # Packages without an engine record are meant here; only that warning is dropped.
    "$ivpack" build -o "$out/container/$name" --launcher "$work/launcher.exe" "$@" \
        2> >(grep -v 'will never be installed' >&2)
}
pack script-only --script "$work/small.cod" --script-name RUN.COD
pack stored --script "$work/long.cod" --level 0
pack fast --script "$work/long.cod" --level 1 --add "$work/random.bin=EXTRA.BIN"
pack small-engine --script "$work/small.cod" --engine "$samples/i686-w64-mingw32/no-version.dll" \
    --engine-version 3.2.0.1
pack records --script "$work/random.bin" --add "$work/zeros.bin=A.DAT" --add "$work/small.cod=B" \
    --engine "$samples/x86_64-w64-mingw32/versioned.dll"
pack real-engine --script "$work/small.cod" --engine "$engines/default/IVENGINE.DLL"

# Signed packages: a PE-shaped launcher, so that the reader follows the certificate directory.
# Three get a small table appended as signing lays it out; one is signed by osslsigncode.
/usr/bin/python3 - "$work/pe-launcher.exe" <<'PY'
import struct, sys
image = bytearray(0x400)
image[0:2] = b"MZ"
struct.pack_into("<I", image, 0x3C, 0x40)
image[0x40:0x44] = b"PE\0\0"
struct.pack_into("<HHIIIHH", image, 0x44, 0x14C, 1, 0, 0, 0, 0xE0, 0x102)
struct.pack_into("<H", image, 0x58, 0x10B)
struct.pack_into("<IIII", image, 0x58 + 32, 0x1000, 0x200, 0, 0)
struct.pack_into("<III", image, 0x58 + 56, 0x2000, 0x200, 0)
struct.pack_into("<I", image, 0x58 + 92, 16)
struct.pack_into("<8sIIII", image, 0x58 + 0xE0, b".data", 0x200, 0x1000, 0x200, 0x200)
open(sys.argv[1], "wb").write(image)
PY
sign_like_a_tool() {
    /usr/bin/python3 - "$1" <<'PY'
import struct, sys
data = bytearray(open(sys.argv[1], "rb").read())
data += bytes((8 - len(data) % 8) % 8)
table = len(data)
data += struct.pack("<IHH", 16, 0x200, 2) + bytes(8)
struct.pack_into("<II", data, 0x58 + 96 + 4 * 8, table, 16)
open(sys.argv[1], "wb").write(data)
PY
}
for args in "script-only --script $work/small.cod" "stored --script $work/long.cod --level 0" \
            "records --script $work/random.bin --add $work/zeros.bin=A.DAT"; do
    set -- $args
    name=signed-$1
    shift
    "$ivpack" build -o "$out/container/$name" --launcher "$work/pe-launcher.exe" "$@" 2>/dev/null
    sign_like_a_tool "$out/container/$name"
done
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=fuzz-seed -keyout "$work/key.pem" \
    -out "$work/cert.pem" 2>/dev/null
"$ivpack" build -o "$work/unsigned.exe" --launcher "$work/pe-launcher.exe" \
    --script "$work/small.cod" 2>/dev/null
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -in "$work/unsigned.exe" \
    -out "$out/container/signed-osslsigncode" >/dev/null
# Tampered after signing: a second payload inside the certificate table, the table grown to
# cover it. Also a signed launcher that carried no payload when it was signed.
tamper="$(dirname "$0")/../tests/tamper_signed.py"
/usr/bin/python3 "$tamper" "$out/container/signed-osslsigncode" "$out/container/records" \
    "$out/container/tampered-signed"
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -in "$work/pe-launcher.exe" \
    -out "$work/signed-launcher.exe" >/dev/null
/usr/bin/python3 "$tamper" "$work/signed-launcher.exe" "$out/container/script-only" \
    "$out/container/tampered-launcher"

"$seeder" "$out/segment"

# PE files: the stand-in engines, our samples and a few of Wine's own DLLs of both bitnesses.
for variant in default no-entries v4.0.0.0; do
    cp "$engines/$variant/IVENGINE.DLL" "$out/pe_version/engine-$variant.dll"
done
for dll in "$samples"/*/*.dll; do
    cp "$dll" "$out/pe_version/$(basename "$(dirname "$dll")")-$(basename "$dll")"
done
for dir in /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/i386-linux-gnu/wine/i386-windows; do
    for dll in sfc.dll wmi.dll version.dll; do
        if [ -f "$dir/$dll" ]; then
            cp "$dir/$dll" "$out/pe_version/$(basename "$dir")-$dll"
        fi
    done
done

# Resources: an .ico made by icotool, the engines' version blocks, a manifest.
python3 "$(dirname "$0")/../tests/make_icons.py" --sizes 16,48 "$work/app.ico"
cp "$work/app.ico" "$out/pe_resources/app.ico"
for variant in default v4.0.0.0; do
    wrestool -x --raw --type=16 "$engines/$variant/IVENGINE.DLL" >"$out/pe_resources/version-$variant.bin"
done
cat >"$out/pe_resources/manifest.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <trustInfo xmlns="urn:schemas-microsoft-com:asm.v3"><security><requestedPrivileges>
    <requestedExecutionLevel level="asInvoker" uiAccess="false"/>
  </requestedPrivileges></security></trustInfo>
</assembly>
XML

# The resource tree reader and writer start from the same PE files.
cp "$out/pe_version/"* "$out/resource_tree/"

# Inputs that once cost ivpack days or gigabytes: crafted resource trees and headers, an .ico
# whose images are all one bitmap, packages holding a megabyte of zeros in a kilobyte. Fewer
# entries than the tests use keep each input cheap to run, every mutation of it included: 64
# types make the same wide directories as 65535. The long name is read by enough entries (200)
# to reach the tree reader's bound on work.
python3 "$(dirname "$0")/../tests/make_hostile_inputs.py" --count 64 --zeros-mib 1 "$work/hostile"
python3 "$(dirname "$0")/../tests/make_hostile_inputs.py" --count 200 "$work/long"
for seed in tree-shared-children raw-at-zero headers-in-section many-types; do
    cp "$work/hostile/$seed.exe" "$out/resource_tree/"
done
cp "$work/long/tree-long-names.exe" "$out/resource_tree/"
cp "$work/hostile/overlapping.ico" "$out/pe_resources/"
cp "$work/hostile/zeros-record.exe" "$work/hostile/zeros-engine.exe" "$out/container/"
