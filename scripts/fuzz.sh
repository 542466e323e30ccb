#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for SECONDS (default 60) on top of its seeds, its
# kept regression inputs and what earlier runs found: scripts/fuzz.sh [SECONDS] [TARGET...]
# A finding stops the run with its input under build/fuzz/findings/; keep it in
# fuzz/regressions/<target>/ once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)"

build=build/fuzz
# By default every target fuzz/CMakeLists.txt builds.
[ ${#targets[@]} -gt 0 ] || mapfile -t targets < <(cd "$build/bin" && ls -- *_fuzz | sed 's/_fuzz$//')
# Limits from the readers' own bounds: resources held stop at 256 MiB and are written once
# more, so no single allocation needs more than 512 MiB, nor a run more than 2 GiB with the
# sanitizers' own; bounded work ends well within 10 s per input.
limits=(-rss_limit_mb=2048 -malloc_limit_mb=512 -timeout=10)
for target in "${targets[@]}"; do
    corpus=$build/corpus/$target
    findings=$build/findings/$target
    mkdir -p "$corpus" "$findings"
    echo "== $target: $seconds s"
    log=$build/findings/$target.log
    # New inputs go to the first folder only; the seeds and regressions stay as they are.
    status=0
    "$build/bin/${target}_fuzz" -max_total_time="$seconds" "${limits[@]}" -print_final_stats=1 \
        -artifact_prefix="$findings/" "$corpus" "$build/fuzz-seeds/$target" \
        "fuzz/regressions/$target" >"$log" 2>&1 || status=$?
    if [ "$status" -ne 0 ]; then
        tail -n 40 "$log" >&2
        echo "$target: finding (exit $status), input in $findings, log $log" >&2
        exit 1
    fi
    grep -E '^stat::(number_of_executed_units|average_exec_per_sec|new_units_added)' "$log"
done
