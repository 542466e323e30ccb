#!/bin/sh
# sign_packaged.sh WINE_RUN IVPACK_EXE ENGINE ICON OUT_DIR: packs a program with every resource
# option by ivpack.exe under Wine, signs it with osslsigncode and a throw-away certificate, and
# checks the signature. The Windows tests then read and run OUT_DIR/signed.exe.
set -eu
wine_run=$1 ivpack=$2 engine=$3 icon=$4 out=$5
# Skipped, as the Windows tests are, where this kernel cannot run the target's programs.
"$wine_run" --version >/dev/null 2>&1 || exit 77
rm -rf "$out"
mkdir -p "$out"
printf 'exit 3\n' >"$out/run.src"
"$wine_run" "$ivpack" build -o "Z:$out/hello.exe" --launcher "Z:$(dirname "$ivpack")/ivlaunch.exe" \
    --script "Z:$out/run.src" --script-name RUN.COD --engine "Z:$engine" --icon "Z:$icon" \
    --file-version 1.2.3.4 --version-string "CompanyName=Signed Example" \
    --execution-level asInvoker
openssl req -x509 -newkey rsa:2048 -nodes -subj "/CN=Ilvarc test signer" -days 2 \
    -keyout "$out/key.pem" -out "$out/cert.pem" 2>/dev/null
osslsigncode sign -certs "$out/cert.pem" -key "$out/key.pem" -n "Signed Example" \
    -in "$out/hello.exe" -out "$out/signed.exe" >/dev/null
osslsigncode verify -CAfile "$out/cert.pem" -in "$out/signed.exe"
