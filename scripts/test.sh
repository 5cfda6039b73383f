#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Set-up, build of everything and the whole default test suite.
# Usage: scripts/test.sh [preset]   (debug by default; asan-ubsan or tsan for the sanitizer runs;
# ZQ5_TEST_JOBS=N: N tests at a time, default two per core)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
scripts/setup.sh "$preset"
export ZQ5_REAL_DEVICES=0
# Two tests per core: most of them spend their time waiting on a token's answer, a child process
# or a time-out, and one per core leaves the cores idle for a quarter (sanitizers) to half (debug)
# of the run.
ctest --preset "$preset" --timeout 600 -j "${ZQ5_TEST_JOBS:-$((2 * $(nproc)))}"
