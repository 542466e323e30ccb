#!/usr/bin/env bash
# The benchmarks: installs what is missing, builds the Release benchmarks and the Windows
# programs (32-bit, as shipped; 64-bit on a kernel that cannot run 32-bit programs), runs every
# case and prints one table. Every figure is a ratio against a baseline measured in the same run,
# since the machines are shared and absolute times drift.
#
#   scripts/bench.sh [extract] [memory] [launch] [pack] [size] [crc]     (default: all six)
#
# BASELINE_LAUNCHER=path/to/ivlaunch.exe adds to the launch case the same program packed with
# that launcher (a previous build's, say), timed in turns with this one, and its start from the
# engine cache with each engine size. BASELINE_STEPS=path/to/
# bench_launch_steps.exe, built from that launcher's sources, times its launch steps in turns
# with this tree's (bench_launch_steps runs the launch sequence itself, timed by its trace).
#
# Inputs are generated (bench_make_input) and kept in build/bench-release/data.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

cases=("$@")
[ ${#cases[@]} -gt 0 ] || cases=(extract memory launch pack size crc)
wants() { [[ " ${cases[*]} " == *" $1 "* ]]; }

release=build/bench-release
win=build/bench-win32
data=$release/data
bin=$release/bin
mkdir -p "$data"
rows=$data/rows.txt
steps=$data/launch-steps.txt
: >"$rows"
: >"$steps"

echo "== building (Release, and Windows for the launch, size and crc cases)"
cmake --preset release -B "$release" -DILVARC_BUILD_TESTS=OFF >/dev/null
cmake --build "$release" -j2 --target extract_bench bench_make_input bench_extract_rss ivpack \
    crc32_bench
if wants launch || wants size || wants crc; then
    # The launch case's programs are started through the test runner's Wine prefix.
    cmake --preset win32 -B "$win" -DILVARC_BUILD_BENCH=ON >/dev/null
    cmake --build "$win" -j2 --target ivlaunch
fi
shipped=$win/bin/ivlaunch.exe
size_limit=$(sed -n 's/^ILVARC_LAUNCHER_SIZE_LIMIT:INTERNAL=//p' "$release/CMakeCache.txt")
winLabel="32-bit Windows under Wine"
if wants launch || wants crc; then
    if ! "$win/wine-run.sh" --version >/dev/null 2>&1; then
        echo "(this kernel cannot run 32-bit programs: the launch and crc cases run the 64-bit build)"
        win=build/bench-win64
        winLabel="64-bit Windows under Wine"
        cmake --preset win64 -B "$win" -DILVARC_BUILD_BENCH=ON >/dev/null
    fi
fi
if wants launch; then
    cmake --build "$win" -j2 --target ivlaunch ivengine_instant bench_launch_host \
        bench_launch_host_imports bench_launch_timer bench_launch_steps
fi

# input KIND MIB: a generated input file, made once.
input() {
    local file=$data/$1-$2.in
    [ -f "$file" ] || "$bin/bench_make_input" "$1" "$2" "$file"
    echo "$file"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
now() { date +%s.%N; }
since() { awk -v a="$(now)" -v b="$1" 'BEGIN { print a - b }'; }
stub=$data/stub.exe
[ -f "$stub" ] || head -c 4096 /dev/zero >"$stub"

if wants extract; then
    echo "== extraction: ExtractRecord against a bare zlib loop from memory (Google Benchmark)"
    "$bin/extract_bench" --data-dir="$data" --rows="$rows" --benchmark_filter='^(extract|bound|shape)/' \
        --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
        --benchmark_report_aggregates_only=true --benchmark_min_time=0.3 --benchmark_color=false \
        | grep median || true
fi

if wants memory; then
    echo "== memory: peak RSS of one extraction in a fresh process"
    declare -A rss
    for mib in 1 256; do
        package=$data/rss-$mib.pkg
        [ -f "$package" ] || "$bin/ivpack" build -o "$package" --launcher "$stub" \
            --script "$(input text $mib)" --script-name SCRIPT.COD --engine-version 1.0.0.0 --level 1
        values=()
        for _ in 1 2 3; do
            rm -f "$data/rss-out.cod"
            values+=("$("$bin/bench_extract_rss" "$package" "$data/rss-out.cod")")
        done
        rss[$mib]=$(printf '%s\n' "${values[@]}" | median)
        echo "$mib MiB record: ${values[*]} KiB"
    done
    rm -f "$data/rss-out.cod"
    diff=$((rss[256] - rss[1]))
    awk -v a="${rss[256]}" -v b="${rss[1]}" -v d="$diff" 'BEGIN {
        printf "peak RSS, 256 MiB vs 1 MiB record (+%d KiB)|%d KiB|%d KiB|%.3f|< +1024 KiB|%s\n",
            d, a, b, a / b, d < 1024 ? "yes" : "no" }' >>"$rows"
fi

if wants launch; then
    echo "== launch under Wine: packaged program against a minimal engine host"
    launch=$win/launch
    mkdir -p "$launch"
    winpath() { echo "Z:$(realpath "$1" | sed 's|/|\\|g')"; }
    cp "$(input text 1)" "$launch/script.cod"
    head -c 65536 "$launch/script.cod" >"$launch/script-64k.cod"
    engine=$win/bin/engines/instant/IVENGINE.DLL
    for size in "" -64k; do
        "$bin/ivpack" build -o "$launch/prog$size.exe" --launcher "$win/bin/ivlaunch.exe" \
            --script "$launch/script$size.cod" --script-name SCRIPT.COD --engine "$engine"
    done
    # The same 64 KiB program but for the header's engine version, one above the installed
    # engine's: the install is refused, so it runs the same engine's bytes from the user's engine
    # cache, or, where that is a file, from a private copy in its run directory.
    "$bin/ivpack" build -o "$launch/prog-64k-private.exe" --launcher "$win/bin/ivlaunch.exe" \
        --script "$launch/script-64k.cod" --script-name SCRIPT.COD --engine "$engine" \
        --engine-version 3.2.0.1
    rm -rf "$launch/appdata" "$launch/appdata-fresh"
    mkdir -p "$launch/appdata" "$launch/appdata-fresh"
    : >"$launch/appdata-file"
    baseline=${BASELINE_LAUNCHER:-}
    if [ -n "$baseline" ]; then
        "$bin/ivpack" build -o "$launch/prog-64k-baseline.exe" --launcher "$baseline" \
            --script "$launch/script-64k.cod" --script-name SCRIPT.COD --engine "$engine"
    fi
    # Boots the prefix once, then installs the engine so that both programs load it from the
    # system directory and the packaged one finds it up to date. Read-only, it refuses the
    # newer engine at once, as System32 refuses a standard user.
    "$win/wine-run.sh" cmd /c exit 0 >/dev/null 2>&1 || true
    installed=$win/wineprefix/drive_c/windows/system32/IVENGINE.DLL
    rm -f "$installed"
    cp "$engine" "$installed"
    chmod a-w "$installed"
    program=$(winpath "$launch/prog.exe")
    program64k=$(winpath "$launch/prog-64k.exe")
    program64kPrivate=$(winpath "$launch/prog-64k-private.exe")
    host=$(winpath "$win/bin/bench_launch_host.exe")
    hostImports=$(winpath "$win/bin/bench_launch_host_imports.exe")
    script=$(winpath "$launch/script.cod")
    rm -f "$launch/trace.txt"
    : >"$launch/trace.txt"
    trace=$(winpath "$launch/trace.txt")
    # Lines: the 1 MiB package, the host, the host with the launcher's imports, the 64 KiB one,
    # the 64 KiB one with a private engine, the 64 KiB one traced: each elevated, as Wine starts
    # every program. Then, with the limited token (a run without elevation, the only one that
    # uses the engine cache): the 64 KiB one with its engine cached (written at the unmeasured
    # first start), the same writing a new cache at every start, the 64 KiB one, the 1 MiB one
    # and the host. Last the baseline's, elevated.
    commands=("\"$program\"" "\"$host\" \"$script\"" "\"$hostImports\" \"$script\""
              "\"$program64k\""
              "env LOCALAPPDATA=$(winpath "$launch/appdata-file") \"$program64kPrivate\""
              "env IVLAUNCH_TRACE=$trace \"$program64k\""
              "env LOCALAPPDATA=$(winpath "$launch/appdata") limited \"$program64kPrivate\""
              "fresh LOCALAPPDATA=$(winpath "$launch/appdata-fresh") limited \"$program64kPrivate\""
              "limited \"$program64k\"" "limited \"$program\"" "limited \"$host\" \"$script\"")
    [ -z "$baseline" ] || commands+=("\"$(winpath "$launch/prog-64k-baseline.exe")\"")
    timings=$("$win/wine-run.sh" "$win/bin/bench_launch_timer.exe" 60 "${commands[@]}")
    chmod u+w "$installed"
    echo "$timings"
    echo "$timings" | awk 'NR == 1 { p = $2 } NR == 2 { h = $2 } END {
        printf "launch under Wine, 1 MiB script (+%.1f ms)|%.1f ms|%.1f ms|%.2f|< +5 ms|%s\n",
            p - h, p, h, p / h, p - h < 5 ? "yes" : "no" }' >>"$rows"
    # The same by the minima: without elevation, and elevated (which checks the script it holds
    # against the record, a second inflation).
    echo "$timings" | awk 'NR == 11 { h = $4 } NR == 10 { p = $4 } END {
        printf "launch under Wine, 1 MiB script against the host, minima, not elevated|%.1f ms|%.1f ms|%.2f|<= 1.5|%s\n",
            p, h, p / h, p / h <= 1.5 ? "yes" : "no" }' >>"$rows"
    echo "$timings" | awk 'NR == 1 { p = $4 } NR == 2 { h = $4 } END {
        printf "launch under Wine, 1 MiB script against the host, minima, elevated|%.1f ms|%.1f ms|%.2f|report|-\n",
            p, h, p / h }' >>"$rows"
    # The 64 KiB script, the size of a typical compiled one: minima, the least noisy figure.
    echo "$timings" | awk 'NR == 2 { h = $4 } NR == 4 { p = $4 } END {
        printf "launch under Wine, 64 KiB script, minima (+%.1f ms)|%.1f ms|%.1f ms|%.2f|< +3 ms|%s\n",
            p - h, p, h, p / h, p - h < 3 ? "yes" : "no" }' >>"$rows"
    # Minima as above; the medians are in the timer's lines.
    echo "$timings" | awk 'NR == 4 { i = $4 } NR == 5 { p = $4 } END {
        printf "launch under Wine, 64 KiB script: private engine vs installed, minima (+%.1f ms)|%.1f ms|%.1f ms|%.2f|<= 1.15|%s\n",
            p - i, p, i, p / i, p / i <= 1.15 ? "yes" : "no" }' >>"$rows"
    # The trace on against off; and this launcher against the baseline's, untraced.
    echo "$timings" | awk 'NR == 4 { i = $4 } NR == 6 { p = $4 } END {
        printf "launch under Wine, 64 KiB script: traced vs untraced, minima (+%.1f ms)|%.1f ms|%.1f ms|%.2f|report|-\n",
            p - i, p, i, p / i }' >>"$rows"
    # The start-up as a ratio to the host's, the aim for a packaged program.
    echo "$timings" | awk 'NR == 2 { h = $4 } NR == 4 { p = $4 } END {
        printf "launch under Wine, 64 KiB script against the host, minima|%.1f ms|%.1f ms|%.2f|<= 1.15|%s\n",
            p, h, p / h, p / h <= 1.15 ? "yes" : "no" }' >>"$rows"
    echo "$timings" | awk 'NR == 9 { i = $4 } NR == 7 { c = $4 } END {
        printf "launch under Wine, 64 KiB script, not elevated: cached engine vs installed, minima (+%.1f ms)|%.1f ms|%.1f ms|%.2f|<= 1.05|%s\n",
            c - i, c, i, c / i, c / i <= 1.05 ? "yes" : "no" }' >>"$rows"
    echo "$timings" | awk 'NR == 5 { p = $4 } NR == 8 { w = $4 } END {
        printf "launch under Wine, 64 KiB script: first start writing the cache vs private copy, minima (%+.1f ms)|%.1f ms|%.1f ms|%.2f|report|-\n",
            w - p, w, p, w / p }' >>"$rows"
    if [ -n "$baseline" ]; then
        echo "$timings" | awk 'NR == 4 { i = $4 } NR == 12 { b = $4 } END {
            printf "launch under Wine, 64 KiB script: this launcher vs BASELINE_LAUNCHER, minima (%+.1f ms)|%.1f ms|%.1f ms|%.2f|noise|-\n",
                i - b, i, b, i / b }' >>"$rows"
        echo "$timings" | awk 'NR == 2 { h = $4 } NR == 12 { b = $4 } END {
            printf "launch under Wine, 64 KiB script: BASELINE_LAUNCHER against the host, minima|%.1f ms|%.1f ms|%.2f|report|-\n",
                b, h, b / h }' >>"$rows"
    fi
    echo "$timings" | awk 'NR == 2 { h = $2 } NR == 3 {
        printf "start-up of the host with user32 and version linked|+%.3f\n", $2 - h }' >"$steps"
    # Engines of realistic size, started without elevation: the stand-in engine (13 KB) and the
    # same followed by 256 KiB and 2 MiB of real code (the .text sections of Wine's own DLLs),
    # each installed in turn, read-only; the same 64 KiB program with its engine cached against
    # it with the engine installed.
    code=$data/code.bin
    if [ ! -f "$code" ]; then
        rm -f "$code.tmp"
        dlls=/usr/lib/i386-linux-gnu/wine/i386-windows
        [ -d "$dlls" ] || dlls=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows
        for dll in mshtml wined3d shell32; do
            x86_64-w64-mingw32-objcopy -O binary --only-section=.text "$dlls/$dll.dll" "$code.part"
            cat "$code.part" >>"$code.tmp"
        done
        mv "$code.tmp" "$code"
        rm -f "$code.part"
    fi
    chmod u+w "$installed"
    for size in 0 256 2048; do
        big=$launch/engine-$size/IVENGINE.DLL
        mkdir -p "$(dirname "$big")"
        { cat "$engine"; head -c $((size * 1024)) "$code"; } >"$big"
        for version in 3.2.0.0 3.2.0.1; do
            "$bin/ivpack" build -o "$launch/prog-64k-$size-$version.exe" \
                --launcher "$win/bin/ivlaunch.exe" --script "$launch/script-64k.cod" \
                --script-name SCRIPT.COD --engine "$big" --engine-version $version
        done
        # The baseline's cached start too, with a cache of its own.
        sizedBaseline=()
        if [ -n "$baseline" ]; then
            "$bin/ivpack" build -o "$launch/prog-64k-$size-baseline.exe" --launcher "$baseline" \
                --script "$launch/script-64k.cod" --script-name SCRIPT.COD --engine "$big" \
                --engine-version 3.2.0.1
            rm -rf "$launch/appdata-$size-baseline"
            mkdir -p "$launch/appdata-$size-baseline"
            sizedBaseline=("env LOCALAPPDATA=$(winpath "$launch/appdata-$size-baseline") limited \"$(winpath "$launch/prog-64k-$size-baseline.exe")\"")
        fi
        rm -f "$installed"
        cp "$big" "$installed"
        chmod a-w "$installed"
        rm -rf "$launch/appdata-$size"
        mkdir -p "$launch/appdata-$size"
        sized=$("$win/wine-run.sh" "$win/bin/bench_launch_timer.exe" 60 \
            "limited \"$(winpath "$launch/prog-64k-$size-3.2.0.0.exe")\"" \
            "env LOCALAPPDATA=$(winpath "$launch/appdata-$size") limited \"$(winpath "$launch/prog-64k-$size-3.2.0.1.exe")\"" \
            "${sizedBaseline[@]}")
        echo "$sized"
        bytes=$(stat -c %s "$big")
        limit=1.05
        [ "$size" -lt 2048 ] || limit=1.10
        echo "$sized" | awk -v b="$bytes" -v l="$limit" 'NR == 1 { i = $4 } NR == 2 { c = $4 } END {
            printf "launch under Wine, 64 KiB script, %d-byte engine, not elevated: cached vs installed, minima (+%.1f ms)|%.1f ms|%.1f ms|%.2f|<= %s|%s\n",
                b, c - i, c, i, c / i, l, c / i <= l ? "yes" : "no" }' >>"$rows"
        [ -z "$baseline" ] || echo "$sized" | awk -v b="$bytes" 'NR == 1 { i = $4 } NR == 3 { c = $4 } END {
            printf "launch under Wine, 64 KiB script, %d-byte engine, not elevated: BASELINE_LAUNCHER cached vs installed, minima|%.1f ms|%.1f ms|%.2f|report|-\n",
                b, c, i, c / i }' >>"$rows"
        LOCALAPPDATA=$(winpath "$launch/appdata-$size") "$win/wine-run.sh" \
            "$win/bin/bench_launch_steps.exe" 50 "$(winpath "$launch/prog-64k-$size-3.2.0.1.exe")" cached |
            awk -F'|' -v b="$bytes" '$1 == "check cached engine" {
                print "check of a cached " b "-byte engine|" $2 }' >>"$steps"
        chmod u+w "$installed"
    done
    # bench_launch_steps runs the launch sequence itself: read-only, the installed engine
    # refuses the newer one of the private and cached cases, as above.
    rm -f "$installed"
    cp "$engine" "$installed"
    chmod a-w "$installed"
    "$win/wine-run.sh" "$win/bin/bench_launch_steps.exe" 50 "$program64k" >"$data/steps-64k.txt"
    cat "$data/steps-64k.txt" >>"$steps"
    # The steps that differ with the private engine, and with the cached one.
    "$win/wine-run.sh" "$win/bin/bench_launch_steps.exe" 50 "$program64kPrivate" private |
        awk -F'|' '$1 == "extract engine" || $1 ~ /^load engine/ || $1 == "remove run directory" {
            print "with a private engine: " $1 "|" $2 }' >>"$steps"
    LOCALAPPDATA=$(winpath "$launch/appdata") "$win/wine-run.sh" \
        "$win/bin/bench_launch_steps.exe" 50 "$program64kPrivate" cached |
        awk -F'|' '$1 == "check cached engine" || $1 ~ /^load engine/ {
            print "with a cached engine: " $1 "|" $2 }' >>"$steps"
    # The steps every start pays whatever the script: payload check, version check, run
    # directory and clean-up.
    fixed() {
        awk -F'|' '$1 == "check payload" || $1 == "engine version check" ||
                   $1 == "run directory" || $1 == "remove script" ||
                   $1 == "remove run directory" { t += $2 } END { printf "%.3f", t }' "$1"
    }
    version() { awk -F'|' '$1 == "engine version check" { print $2 }' "$1"; }
    awk -v t="$(fixed "$data/steps-64k.txt")" 'BEGIN {
        printf "fixed launch steps under Wine (check, version, run directory, clean-up)|%.2f ms|-|-|< 1.5 ms|%s\n",
            t, t < 1.5 ? "yes" : "no" }' >>"$rows"
    if [ -n "${BASELINE_STEPS:-}" ]; then
        # In turns, five rounds each; the median round of each.
        for round in 1 2 3 4 5; do
            "$win/wine-run.sh" "$win/bin/bench_launch_steps.exe" 50 "$program64k" \
                >"$data/steps-ours-$round.txt"
            "$win/wine-run.sh" "$BASELINE_STEPS" 50 "$program64k" >"$data/steps-base-$round.txt"
        done
        ours=$(for f in "$data"/steps-ours-*.txt; do fixed "$f"; echo; done | median)
        base=$(for f in "$data"/steps-base-*.txt; do fixed "$f"; echo; done | median)
        oursVersion=$(for f in "$data"/steps-ours-*.txt; do version "$f"; done | median)
        baseVersion=$(for f in "$data"/steps-base-*.txt; do version "$f"; done | median)
        awk -v o="$ours" -v b="$base" 'BEGIN {
            printf "fixed launch steps under Wine: this tree vs BASELINE_STEPS|%.3f ms|%.3f ms|%.2f|report|-\n",
                o, b, o / b }' >>"$rows"
        awk -v o="$oursVersion" -v b="$baseVersion" 'BEGIN {
            printf "engine version check under Wine: this tree vs BASELINE_STEPS|%.3f ms|%.3f ms|%.2f|report|-\n",
                o, b, o / b }' >>"$rows"
    fi
    chmod u+w "$installed"
fi

if wants pack; then
    echo "== packing: ivpack build of 64 MiB at its default level against gzip at that level"
    level=9  # ivpack's default (DeflateSettings)
    for kind in text binary; do
        in=$(input $kind 64)
        ours=()
        theirs=()
        for _ in 1 2 3; do
            start=$(now)
            "$bin/ivpack" build -o "$data/pack.pkg" --launcher "$stub" --script "$in" \
                --script-name SCRIPT.COD --engine-version 1.0.0.0
            ours+=("$(since "$start")")
            start=$(now)
            gzip -$level -c "$in" >"$data/pack.gz"
            theirs+=("$(since "$start")")
        done
        t1=$(printf '%s\n' "${ours[@]}" | median)
        t2=$(printf '%s\n' "${theirs[@]}" | median)
        s1=$(($(stat -c %s "$data/pack.pkg") - $(stat -c %s "$stub")))
        s2=$(stat -c %s "$data/pack.gz")
        awk -v t1="$t1" -v t2="$t2" -v k=$kind -v l=$level 'BEGIN {
            printf "ivpack build 64 MiB %s, level %d: time|%.2f s|%.2f s (gzip)|%.2f|report|-\n",
                k, l, t1, t2, t1 / t2 }' >>"$rows"
        awk -v s1="$s1" -v s2="$s2" -v k=$kind 'BEGIN {
            printf "ivpack build 64 MiB %s: size|%.2f MiB|%.2f MiB (gzip)|%.4f|report|-\n",
                k, s1 / 1048576, s2 / 1048576, s1 / s2 }' >>"$rows"
        rm -f "$data/pack.pkg" "$data/pack.gz"
    done
fi

if wants crc; then
    echo "== CRC-32: UpdateCrc32 against zlib's crc32 on the same buffer, natively and under Wine"
    cmake --build "$win" -j2 --target crc32_bench
    "$bin/crc32_bench" "x86-64 native" | tee -a "$rows"
    "$win/wine-run.sh" "$win/bin/crc32_bench.exe" "$winLabel" | tr -d '\r' | tee -a "$rows"
fi

if wants size; then
    echo "== size: the shipped launcher against NSIS's x86 zlib stub"
    nsis=/usr/share/nsis/Stubs/zlib-x86-ansi
    ours=$(stat -c %s "$shipped")
    theirs=$(stat -c %s "$nsis")
    awk -v a="$ours" -v b="$theirs" -v limit="$size_limit" 'BEGIN {
        printf "launcher size (32-bit ivlaunch.exe)|%d B|%d B (NSIS zlib-x86-ansi stub)|%.2f|<= %d B|%s\n",
            a, b, a / b, limit, a <= limit ? "yes" : "no" }' >>"$rows"
fi

echo
awk -F'|' 'BEGIN { n = 1; split("case|ours|baseline|ratio|target|met", h, "|")
                   for (i = 1; i <= 6; i++) { cell[1, i] = h[i]; w[i] = length(h[i]) } }
    { n++; for (i = 1; i <= 6; i++) { cell[n, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
    END { for (r = 1; r <= n; r++) {
              line = ""
              for (i = 1; i <= 6; i++) line = line sprintf("%-" w[i] "s", cell[r, i]) (i < 6 ? "  " : "")
              print line
              if (r == 1) { sep = ""; for (i = 1; i <= 6; i++) { s = ""; for (j = 0; j < w[i]; j++) s = s "-"; sep = sep s (i < 6 ? "  " : "") }; print sep }
          } }' "$rows"
if [ -s "$steps" ]; then
    echo
    echo "Where a packaged program's start goes (medians of $win/bin/bench_launch_steps, ms):"
    awk -F'|' '{ printf "  %-52s %8s\n", $1, $2 }' "$steps"
fi
