#!/usr/bin/env bash
# Installs what is missing, builds every preset and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

jobs=$(nproc)
# release: the benchmarks and the installable toolset (ivpack with the cross-built launcher),
# built here so that it cannot rot unseen; fuzz is built by scripts/fuzz.sh below.
for preset in native win32 win64 release; do
    cmake --preset "$preset"
    cmake --build --preset "$preset" -j "$jobs"
done

ctest --preset native
# The few tests that only an unsanitized build can run (address-space limits).
ctest --preset release
# Windows tests may show message boxes, which need an X server.
xvfb-run -a ctest --preset win32
xvfb-run -a ctest --preset win64

# Install, pack with the installed ivpack, the Debian package and the Windows zip.
scripts/check-toolset.sh
# What we ship, built twice in two new folders, is the same bytes.
scripts/check-reproducible.sh

# Each fuzz target briefly on top of its seeds and kept regressions; scripts/fuzz.sh SECONDS
# runs them longer.
scripts/fuzz.sh 20
