#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the release preset (benchmarks on) and runs every benchmark program in
# build/release/bench/, each briefly enough that all of them finish in a couple of minutes.
# Usage: scripts/bench.sh [seconds of minimum time per benchmark, default 0.5] [benchmark args...]
set -euo pipefail

min_time="${1:-0.5}"
shift || true
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

# Through the set-up, which installs what a fresh machine lacks (Google Benchmark, mtools). Only
# the bench folder's targets and what they need (the library, zq5, zq5-vtoken), not the tests.
scripts/setup.sh release bench/all

mapfile -t programs < <(find build/release/bench -maxdepth 1 -type f -perm -u+x | sort)
if [[ ${#programs[@]} -eq 0 ]]; then
  echo "no benchmark programs in build/release/bench" >&2
  exit 1
fi

failed=0
for program in "${programs[@]}"; do
  echo "== $(basename "$program")"
  "$program" --benchmark_min_time="$min_time" "$@" || {
    echo "$(basename "$program") failed" >&2
    failed=1
  }
done
exit "$failed"
