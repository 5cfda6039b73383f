#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the FAT volume fuzz target with clang and libFuzzer and runs it for a bounded time.
# Usage: scripts/fuzz-fat.sh [seconds]   (default 120)
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-120}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_fat_mount -- -j2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp fuzz/corpus/fat/* "$work"/
build/fuzz/fuzz/fuzz_fat_mount -max_total_time="$seconds" -max_len=1048576 -rss_limit_mb=2048 \
  -timeout=10 "$work" fuzz/corpus/fat
