#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Set-up, build of everything and the whole default test suite.
# Usage: scripts/test.sh [preset]   (debug by default; asan-ubsan for the sanitizer run)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
scripts/setup.sh "$preset"
export ZQ5_REAL_DEVICES=0
ctest --preset "$preset" --timeout 600
