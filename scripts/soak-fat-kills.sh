#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Kill soak: zq5 fat cp of a large file is killed with SIGKILL at a random moment, ROUNDS times
# (default 200). After each kill the engine's check repairs the volume; fsck.fat must then find it
# clean, and files closed before must read back intact. At the end, with the partial copies
# removed, the volume must hold exactly the clusters it held before the first kill.
set -eu
rounds=${1:-200}
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target zq5 -- -j2 >/dev/null
zq5=$PWD/build/release/tools/zq5/zq5
command -v fsck.fat >/dev/null || { echo "fsck.fat is needed (apt-get install dosfstools)"; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
img=$work/volume.img
fat() { "$zq5" fat --image "$img" "$@"; }
used_clusters() { fsck.fat -n -v "$img" 2>/dev/null | sed -n 's/.* files, \([0-9]*\)\/[0-9]* clusters$/\1/p'; }

fat format --size 256M >/dev/null
for i in 1 2 3 4; do
  head -c $((i * 3001)) /dev/urandom >"$work/small$i"
  fat cp "$work/small$i" "::/small$i" >/dev/null
done
head -c $((160 * 1024 * 1024)) /dev/urandom >"$work/big"
before=$(used_clusters)
# The kills land at random moments inside the time one whole copy takes on this machine.
start=$(date +%s%N)
fat cp "$work/big" "::/big" >/dev/null
copy_ms=$((($(date +%s%N) - start) / 1000000 + 1))
fat rm "::/big" >/dev/null

killed=0 finished=0 repaired=0 fsck_failures=0 damaged_files=0
for round in $(seq 1 "$rounds"); do
  # zq5 itself in the background (not a shell function's subshell), so the kill reaches it.
  "$zq5" fat --image "$img" cp "$work/big" "::/big" >/dev/null 2>&1 &
  pid=$!
  delay_ms=$((RANDOM % copy_ms))
  sleep "$((delay_ms / 1000)).$(printf '%03d' $((delay_ms % 1000)))"
  kill -9 "$pid" 2>/dev/null || true
  if wait "$pid" 2>/dev/null; then finished=$((finished + 1)); else killed=$((killed + 1)); fi

  out=$(fat check --repair 2>&1) || { echo "round $round: check --repair failed: $out"; exit 1; }
  case $out in *repaired*) repaired=$((repaired + 1)) ;; esac
  if ! fsck.fat -n "$img" >"$work/fsck.log" 2>&1; then
    fsck_failures=$((fsck_failures + 1))
    echo "round $round: fsck.fat after repair:"; cat "$work/fsck.log"
  fi
  fat rm "::/big" >/dev/null 2>&1 || true
  if [ $((round % 20)) -eq 0 ] || [ "$round" -eq "$rounds" ]; then
    for i in 1 2 3 4; do
      fat cat "::/small$i" | cmp -s - "$work/small$i" || damaged_files=$((damaged_files + 1))
    done
  fi
done

fat check >/dev/null || { echo "the final volume is not clean"; exit 1; }
after=$(used_clusters)
echo "rounds $rounds (one copy: $copy_ms ms): killed mid-copy $killed, finished $finished, repairs $repaired"
echo "fsck.fat complaints after repair: $fsck_failures; damaged closed files: $damaged_files"
echo "clusters in use before the first kill: $before, after the last repair: $after"
[ "$fsck_failures" -eq 0 ] && [ "$damaged_files" -eq 0 ] && [ "$before" = "$after" ]
