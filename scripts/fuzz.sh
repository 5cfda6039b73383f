#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds every fuzz target with libFuzzer (the fuzz preset) and runs each for a bounded time over
# a scratch copy of its seed corpus, so that the committed seeds stay as they are. Crash inputs
# are kept in build/fuzz/artifacts/<target>/. Exits non-zero when any target crashed.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

cmake --preset fuzz >/dev/null
# Every executable defined under fuzz/ is a fuzz target, whatever its name.
cmake --build build/fuzz --target fuzz/all -j 2

mapfile -t targets < <(ninja -C build/fuzz -t targets all |
  sed -n 's|^fuzz/\([A-Za-z0-9_]*\): CXX_EXECUTABLE_LINKER.*|\1|p' | sort)
if [[ ${#targets[@]} -eq 0 ]]; then
  echo "no fuzz targets found" >&2
  exit 1
fi

# The seed corpus each target names in its fuzz/<area>.cmake (CORPUS <dir relative to fuzz/>).
corpus_of() {
  python3 - "$1" fuzz/*.cmake <<'PY'
import re, sys
name = sys.argv[1]
for path in sys.argv[2:]:
    text = open(path).read()
    for call in re.finditer(r'zq5_fuzz_target\(\s*([A-Za-z0-9_]+)(.*?)\)', text, re.S):
        if call.group(1) == name:
            corpus = re.search(r'\bCORPUS\s+(\S+)', call.group(2))
            if corpus:
                print('fuzz/' + corpus.group(1))
PY
}

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
logs="build/fuzz/logs"
mkdir -p "$logs"

failed=0
summary=()
for target in "${targets[@]}"; do
  work="$scratch/$target"
  mkdir -p "$work" "build/fuzz/artifacts/$target"
  seeds="$(corpus_of "$target")"
  if [[ -n "$seeds" && -d "$seeds" ]]; then
    cp -R "$seeds/." "$work/"
  else
    echo "warning: $target names no seed corpus; starting empty" >&2
  fi
  seed_count=$(find "$work" -type f | wc -l)
  log="$logs/$target.log"
  echo "== $target: ${seconds}s over ${seeds:-nothing} ($seed_count seeds)"
  start=$(date +%s)
  status=0
  # -timeout: an input that takes this long counts as a hang, which is a fault too.
  "build/fuzz/fuzz/$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/artifacts/$target/" "$work" >"$log" 2>&1 || status=$?
  elapsed=$(($(date +%s) - start))
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  grown=$(find "$work" -type f | wc -l)
  if [[ $status -eq 0 ]]; then
    line="$target: clean for ${elapsed}s, ${runs:-?} inputs run, corpus $seed_count -> $grown"
  else
    failed=1
    line="$target: FAILED after ${elapsed}s (exit $status), see $log and build/fuzz/artifacts/$target/"
    tail -n 30 "$log" >&2
  fi
  echo "$line"
  summary+=("$line")
done

echo
echo "fuzz summary (${seconds}s per target):"
printf '  %s\n' "${summary[@]}"
exit "$failed"
