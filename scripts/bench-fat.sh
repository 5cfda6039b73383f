#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the release tree and times zq5 fat against mtools on identical fresh images.
set -eu
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target bench_fat_vs_mtools zq5 -- -j2
build/release/bench/bench_fat_vs_mtools "$@"
