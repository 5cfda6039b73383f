#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the release preset and runs the SM4-ECB benchmark against OpenSSL; extra arguments go to
# Google Benchmark (e.g. --benchmark_repetitions=3).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

cmake --preset release >/dev/null
cmake --build build/release --target sm4_ecb_bench -j 2
build/release/bench/sm4_ecb_bench "$@"
