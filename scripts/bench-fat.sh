#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the release tree and times zq5 fat against mtools on fresh copies of the same images,
# the order of the tools alternating; the results of both are compared before a row counts.
# Each row: both times, the ratio zq5/mtools and zq5's sectors and requests per operation.
# Extra arguments go to the benchmark (e.g. --benchmark_filter=create).
set -eu
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target bench_fat_vs_mtools zq5 -- -j2
build/release/bench/bench_fat_vs_mtools --benchmark_counters_tabular=true "$@"
