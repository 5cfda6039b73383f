#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds every fuzz target with libFuzzer (the fuzz preset) and runs them all at once, one per
# CPU, each for a bounded time (or number of inputs) over a scratch copy of its seed corpus, so
# that the committed seeds stay as they are. Crash inputs are kept in
# build/fuzz/artifacts/<target>/. Prints per target the inputs run, the rate and the coverage
# (cov: edges, ft: features), and marks a target below ZQ5_FUZZ_MIN_RATE inputs a second (2000)
# as slow. Exits non-zero when any target crashed.
# Usage: scripts/fuzz.sh [seconds per target, default 60] [most inputs per target, default none]
# ZQ5_FUZZ_TARGETS: only these targets (names separated by spaces).
# ZQ5_FUZZ_CPUS: the CPUs to run on, as taskset takes them (default: all); targets beyond their
# number wait for a free one.
set -euo pipefail

seconds="${1:-60}"
most_runs="${2:-}"
min_rate="${ZQ5_FUZZ_MIN_RATE:-2000}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

cmake --preset fuzz >/dev/null
# Every executable defined under fuzz/ is a fuzz target, whatever its name.
cmake --build build/fuzz --target fuzz/all -j "${ZQ5_FUZZ_BUILD_JOBS:-2}"

mapfile -t targets < <(ninja -C build/fuzz -t targets all |
  sed -n 's|^fuzz/\([A-Za-z0-9_]*\): CXX_EXECUTABLE_LINKER.*|\1|p' | sort)
if [[ -n "${ZQ5_FUZZ_TARGETS:-}" ]]; then
  mapfile -t targets < <(printf '%s\n' "${targets[@]}" | grep -xF -f <(tr ' ' '\n' <<<"$ZQ5_FUZZ_TARGETS"))
fi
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

# One CPU per running target.
cpus=()
if [[ -n "${ZQ5_FUZZ_CPUS:-}" ]]; then
  IFS=',' read -ra ranges <<<"$ZQ5_FUZZ_CPUS"
  for range in "${ranges[@]}"; do
    if [[ "$range" == *-* ]]; then
      for ((c = ${range%-*}; c <= ${range#*-}; c++)); do cpus+=("$c"); done
    else
      cpus+=("$range")
    fi
  done
else
  for ((c = 0; c < $(nproc); c++)); do cpus+=("$c"); done
fi

# Runs one target on one CPU; its outcome goes to $scratch/<target>.status.
run_target() {
  local target="$1" cpu="$2"
  local work="$scratch/$target" log="$logs/$target.log" seeds
  mkdir -p "$work" "build/fuzz/artifacts/$target"
  seeds="$(corpus_of "$target")"
  if [[ -n "$seeds" && -d "$seeds" ]]; then
    cp -R "$seeds/." "$work/"
  else
    echo "warning: $target names no seed corpus; starting empty" >&2
  fi
  local seed_count
  seed_count=$(find "$work" -type f | wc -l)
  local limit=()
  [[ -n "$most_runs" ]] && limit=(-runs="$most_runs")
  local start status=0
  # A new file, not the old one truncated: a fuzzer left over from an earlier run may still
  # write to that.
  rm -f "$log"
  start=$(date +%s)
  # -timeout: an input that takes this long counts as a hang, which is a fault too.
  taskset -c "$cpu" "build/fuzz/fuzz/$target" -max_total_time="$seconds" "${limit[@]}" \
    -timeout=10 -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$target/" \
    "$work" >"$log" 2>&1 || status=$?
  local elapsed=$(($(date +%s) - start))
  local runs last cov ft rate grown
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  last=$(grep -a -E '^#[0-9]+' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  rate=$((${runs:-0} / (elapsed > 0 ? elapsed : 1)))
  grown=$(find "$work" -type f | wc -l)
  local line
  if [[ $status -eq 0 ]]; then
    line="$target: clean for ${elapsed}s, ${runs:-?} inputs, ${rate}/s, cov ${cov:-?} ft ${ft:-?}"
    line+=", corpus $seed_count -> $grown"
    [[ $rate -lt $min_rate ]] && line+=" (slow: below ${min_rate}/s)"
  else
    line="$target: FAILED after ${elapsed}s (exit $status), see $log and build/fuzz/artifacts/$target/"
  fi
  echo "$status" >"$scratch/$target.status"
  echo "$line" >"$scratch/$target.line"
  echo "$line"
}

echo "== ${#targets[@]} targets on CPUs ${cpus[*]}: ${seconds}s${most_runs:+ or $most_runs inputs} each"
declare -A busy=() # cpu -> pid of the target on it
for target in "${targets[@]}"; do
  cpu=""
  while [[ -z "$cpu" ]]; do
    for c in "${cpus[@]}"; do
      if [[ -z "${busy[$c]:-}" ]] || ! kill -0 "${busy[$c]}" 2>/dev/null; then
        cpu="$c"
        break
      fi
    done
    if [[ -z "$cpu" ]]; then wait -n || true; fi
  done
  run_target "$target" "$cpu" &
  busy[$cpu]=$!
done
wait

failed=0
echo
echo "fuzz summary (${seconds}s${most_runs:+ or $most_runs inputs} per target):"
for target in "${targets[@]}"; do
  echo "  $(cat "$scratch/$target.line")"
  if [[ "$(cat "$scratch/$target.status")" != 0 ]]; then
    failed=1
    tail -n 30 "$logs/$target.log" >&2
  fi
done
exit "$failed"
