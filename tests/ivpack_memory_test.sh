#!/bin/sh
# ivpack verify holds no record whole: 1 GiB of zeros, packed into about 1 MB, is checked under
# an address-space limit far below that; and an endless input (/dev/zero, through a link) is
# refused before it is read. Only for builds without a sanitizer, which reserves terabytes of
# address space.
#   ivpack_memory_test.sh IVPACK PYTHON MAKE_HOSTILE_INPUTS WORKDIR
set -u
ivpack=$1 python=$2 generator=$3 work=$4
LIMIT_KIB=716800  # 700 MiB

rm -rf "$work" && mkdir -p "$work" || exit 1
"$python" "$generator" --zeros-mib 1024 "$work" || exit 1

failures=0
# EXPECTED_EXIT EXPECTED_TEXT IVPACK_ARGUMENT...
run() {
    expected=$1 text=$2
    shift 2
    output=$( (ulimit -v "$LIMIT_KIB" && exec "$ivpack" "$@") 2>&1)
    status=$?
    case $output in
        *"$text"*) found=yes ;;
        *) found=no ;;
    esac
    if [ "$status" -ne "$expected" ] || [ "$found" = no ]; then
        echo "FAIL: ivpack $*: exit $status, expected $expected and \"$text\"; output:"
        echo "$output"
        failures=$((failures + 1))
    else
        echo "ok: ivpack $*: exit $status, \"$text\""
    fi
}
# Any record streams; the engine is held only up to its limit, then refused.
run 0 "OK, 2 records" verify "$work/zeros-record.exe"
run 1 "record 1 (IVENGINE.DLL): larger than 64 MiB" verify "$work/zeros-engine.exe"
# Read whole, it would exhaust the limit.
ln -s /dev/zero "$work/endless" || exit 1
run 1 "is not a regular file" version "$work/endless"
run 1 "is not a regular file" build -o "$work/out.exe" --launcher "$work/zeros-record.exe" \
    --script "$work/endless"
[ ! -e "$work/out.exe" ] || { echo "FAIL: build wrote $work/out.exe"; failures=$((failures + 1)); }

rm -rf "$work"
[ "$failures" -eq 0 ]
