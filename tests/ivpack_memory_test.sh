#!/bin/sh
# ivpack verify holds no record whole: 1 GiB of zeros, packed into about 1 MB, is checked under
# an address-space limit far below that. Only for builds without a sanitizer, which reserves
# terabytes of address space.
#   ivpack_memory_test.sh IVPACK PYTHON MAKE_HOSTILE_INPUTS WORKDIR
set -u
ivpack=$1 python=$2 generator=$3 work=$4
LIMIT_KIB=716800  # 700 MiB

rm -rf "$work" && mkdir -p "$work" || exit 1
"$python" "$generator" --zeros-mib 1024 "$work" || exit 1

failures=0
# FILE EXPECTED_EXIT EXPECTED_TEXT
check() {
    output=$( (ulimit -v "$LIMIT_KIB" && exec "$ivpack" verify "$1") 2>&1)
    status=$?
    case $output in
        *"$3"*) found=yes ;;
        *) found=no ;;
    esac
    if [ "$status" -ne "$2" ] || [ "$found" = no ]; then
        echo "FAIL: verify $(basename "$1"): exit $status, expected $2 and \"$3\"; output:"
        echo "$output"
        failures=$((failures + 1))
    else
        echo "ok: verify $(basename "$1"): exit $status, \"$3\""
    fi
}
# Any record streams; the engine is held only up to its limit, then refused.
check "$work/zeros-record.exe" 0 "OK, 2 records"
check "$work/zeros-engine.exe" 1 "record 1 (IVENGINE.DLL): larger than 64 MiB"

rm -rf "$work"
[ "$failures" -eq 0 ]
