#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The public headers compile cleanly in every language mode a consumer may use: each header on
# its own and all of them together, as C89, C99, C11, C++11 and C++17, with -pedantic -Werror
# -Wall -Wextra, by each compiler given. In each mode a probe that uses a feature of a later
# standard must fail, which shows that the mode and the flags really apply.
# Usage: headers_test.sh INCLUDE_DIR CC:CXX [CC:CXX...]
set -euo pipefail

include_dir="$1"
shift
headers=("$include_dir"/zelvar_q5/*.h)
((${#headers[@]})) || { echo "headers test: no headers in $include_dir/zelvar_q5" >&2; exit 2; }
scratch="$(mktemp -d /tmp/zq5-headers-test-XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
warnings=(-pedantic -Werror -Wall -Wextra)

# mode, language, and a line that the mode must refuse.
modes=(
  "c89|c|// a line comment"
  "c99|c|struct zq5_probe { union { int a; long b; }; };"
  "c11|c|_Static_assert(1);"
  "c++11|c++|static_assert(true);"
  "c++17|c++|struct zq5_probe { int a; }; zq5_probe zq5_probe_value{.a = 1};"
)

failures=0
# compile COMPILER MODE LANGUAGE SOURCE: 0 when it compiles without a diagnostic.
compile() {
  "$1" -std="$2" -x "$3" "${warnings[@]}" -I"$include_dir" -c "$4" -o "$scratch/out.o" \
    >"$scratch/log" 2>&1
}

for pair in "$@"; do
  for mode in "${modes[@]}"; do
    IFS='|' read -r std language refused <<<"$mode"
    compiler="${pair%%:*}"
    [[ $language == c++ ]] && compiler="${pair#*:}"
    sources=()
    for header in "${headers[@]}"; do
      source="$scratch/${header##*/}.$std.src"
      printf '#include <zelvar_q5/%s>\n' "${header##*/}" >"$source"
      sources+=("$source")
    done
    all="$scratch/all.$std.src"
    for header in "${headers[@]}"; do printf '#include <zelvar_q5/%s>\n' "${header##*/}"; done >"$all"
    sources+=("$all")
    for source in "${sources[@]}"; do
      if ! compile "$compiler" "$std" "$language" "$source"; then
        echo "FAIL: $compiler -std=$std: $(tr '\n' ' ' <"$source")" >&2
        cat "$scratch/log" >&2
        failures=$((failures + 1))
      fi
    done
    probe="$scratch/probe.$std.src"
    { cat "$all"; echo "$refused"; } >"$probe"
    if compile "$compiler" "$std" "$language" "$probe"; then
      echo "FAIL: $compiler -std=$std ${warnings[*]} accepts: $refused" >&2
      failures=$((failures + 1))
    fi
    echo "-- $compiler -std=$std: ${#headers[@]} headers alone and together"
  done
done

if ((failures)); then
  echo "headers test: $failures failure(s)" >&2
  exit 1
fi
echo "headers test: passed"
