#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Builds the FAT volume fuzz target with clang and libFuzzer and runs it for a bounded time over
# a scratch copy of the seed corpus; prints the inputs run and the rate at the end. Crash inputs
# are kept in build/fuzz/artifacts/fuzz_fat_mount/.
# Usage: scripts/fuzz-fat.sh [seconds]   (default 120)
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-120}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target fuzz_fat_mount -- -j2
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp fuzz/corpus/fat/* "$work"/
artifacts=build/fuzz/artifacts/fuzz_fat_mount
log=build/fuzz/logs/fuzz_fat_mount.log
mkdir -p "$artifacts" build/fuzz/logs
# 64 KiB of input covers the boot sector, the FATs and the first directories of the small
# seed volumes; the rest of the 16 MiB disk reads as zeros.
status=0
build/fuzz/fuzz/fuzz_fat_mount -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
  -timeout=10 -print_final_stats=1 -artifact_prefix="$artifacts/" "$work" \
  >"$log" 2>&1 || status=$?
tail -n 25 "$log"
runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
echo "fuzz_fat_mount: exit $status, ${runs:-?} inputs in ${seconds}s, ${rate:-?} inputs/s"
exit "$status"
