#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Lint with the repository's own configuration: clang-format (check only, .clang-format) over the
# tracked C++ files, and clang-tidy (.clang-tidy) over the translation units of src/, tools/ and
# vtoken/, with the compile commands of build/debug (configured here when missing).
# Exits 0 with a one-line summary when clean; otherwise lists every finding as
# "file:line: check: message" and exits 1. Progress goes to stderr, the result to stdout.
# Usage: scripts/lint.sh   (ZQ5_LINT_JOBS=N: N units at a time, default one per core)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build=build/debug
clang_format="${CLANG_FORMAT:-clang-format}"
clang_tidy="${CLANG_TIDY:-clang-tidy}"
# clang-tidy is CPU-bound: one unit at a time per core this process may run on.
jobs="${ZQ5_LINT_JOBS:-$(nproc)}"

for tool in "$clang_format" "$clang_tidy"; do
  command -v "$tool" >/dev/null || {
    echo "lint: $tool not found (scripts/setup.sh installs it)" >&2
    exit 2
  }
done

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
# One line per finding; tool failures (a crash, a broken command line) go verbatim to failures.
findings="$scratch/findings"
failures="$scratch/failures"
: >"$findings"
: >"$failures"
failed_tools=0

# clang-format: one finding per line that would change.
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
echo "lint: clang-format over ${#sources[@]} files" >&2
format_status=0
"$clang_format" --dry-run -Werror "${sources[@]}" 2>"$scratch/format.log" || format_status=$?
sed -n 's/^\([^ :][^:]*\):\([0-9]*\):[0-9]*: error: code should be clang-formatted.*/\1:\2: clang-format: not formatted (clang-format -i \1)/p' \
  "$scratch/format.log" >"$scratch/format.findings"
# A failure without a single violation (an unreadable file, a bad .clang-format) counts too.
if [[ $format_status -ne 0 && ! -s $scratch/format.findings ]]; then
  failed_tools=$((failed_tools + 1))
  {
    echo "clang-format failed (exit $format_status):"
    head -n 20 "$scratch/format.log"
  } >>"$failures"
fi
cat "$scratch/format.findings" >>"$findings"

# clang-tidy: every translation unit of the library, the tool and the virtual token.
mapfile -t units < <(git ls-files 'src/*.cpp' 'tools/*.cpp' 'vtoken/*.cpp')
all_in_database() {
  local unit
  [[ -f $build/compile_commands.json ]] || return 1
  for unit in "${units[@]}"; do
    grep -qF "\"file\": \"$root/$unit\"" "$build/compile_commands.json" || return 1
  done
}
# Configured when missing, and again when a source added since is not in it yet.
if ! all_in_database; then
  echo "lint: configuring the debug preset for its compile commands" >&2
  cmake --preset debug >/dev/null
fi
echo "lint: clang-tidy over ${#units[@]} translation units ($jobs at a time)" >&2
mkdir "$scratch/tidy"
# Each unit writes its own log so that parallel runs do not interleave; the exit status is kept
# to tell a crash or a broken command line from findings.
# shellcheck disable=SC2016  # expanded by the inner shell
printf '%s\0' "${units[@]}" | xargs -0 -P "$jobs" -I{} bash -c '
  log="$2/$(printf %s "$1" | tr / _)"
  "$3" -p "$4" --quiet --warnings-as-errors="*" "$1" >"$log.out" 2>&1
  echo $? >"$log.rc"' _ {} "$scratch/tidy" "$clang_tidy" "$build"

for unit in "${units[@]}"; do
  log="$scratch/tidy/$(printf %s "$unit" | tr / _)"
  # Diagnostics name absolute paths; headers outside the exclusion list count, excluded ones not.
  sed -n 's/^\(\/[^:]*\):\([0-9]*\):[0-9]*: \(warning\|error\): \(.*\) \[\([^]]*\)\]$/\1\t\2\t\5\t\4/p' \
    "$log.out" | while IFS=$'\t' read -r file line check message; do
    file="${file#"$root"/}"
    check="${check%,-warnings-as-errors}"
    printf '%s:%s: %s: %s\n' "$file" "$line" "$check" "$message"
  done >>"$findings"
  if [[ $(cat "$log.rc") -ne 0 ]] && ! grep -q -E ': (warning|error): .* \[[^]]*\]$' "$log.out"; then
    failed_tools=$((failed_tools + 1))
    {
      echo "$unit: clang-tidy failed (exit $(cat "$log.rc")):"
      tail -n 20 "$log.out"
    } >>"$failures"
  fi
done

sort -u "$findings" | sort -t: -k1,1 -k2,2n >"$scratch/sorted"
count=$(grep -c . "$scratch/sorted" || true)
if [[ $count -ne 0 || $failed_tools -ne 0 ]]; then
  cat "$scratch/sorted" "$failures"
  echo
  echo "lint: $count findings, $failed_tools tool failures" \
    "(clang-format ${#sources[@]} files, clang-tidy ${#units[@]} units)"
  exit 1
fi
echo "lint: clean (clang-format ${#sources[@]} files, clang-tidy ${#units[@]} units)"
