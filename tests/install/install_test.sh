#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build tree into a scratch prefix with "cmake --install" and uses it as a consumer
# would: checks the installed files, the SONAME and the exported symbols, builds a C program once
# through pkg-config and once through find_package in a fresh CMake project, and runs both and
# the installed zq5 against no token and against the installed virtual token.
# Settings come from the environment (the test's registration sets them): ZQ5_BUILD_DIR,
# ZQ5_SOURCE_DIR, ZQ5_CC, ZQ5_CMAKE, ZQ5_GENERATOR, ZQ5_MAKE_PROGRAM, ZQ5_LIBDIR, ZQ5_BINDIR,
# ZQ5_INCLUDEDIR, ZQ5_DOCDIR, ZQ5_DATADIR, ZQ5_VERSION, ZQ5_SOVERSION, ZQ5_SANITIZE_FLAGS (may be
# empty) and ZQ5_MANDIR (empty when the build made no man page).
set -euo pipefail
export LC_ALL=C

for setting in ZQ5_BUILD_DIR ZQ5_SOURCE_DIR ZQ5_CC ZQ5_CMAKE ZQ5_GENERATOR ZQ5_MAKE_PROGRAM \
               ZQ5_LIBDIR ZQ5_BINDIR ZQ5_INCLUDEDIR ZQ5_DOCDIR ZQ5_DATADIR ZQ5_VERSION ZQ5_SOVERSION; do
  [[ -n ${!setting:-} ]] || { echo "install test: $setting is not set" >&2; exit 2; }
done
read -r -a sanitize <<<"${ZQ5_SANITIZE_FLAGS:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

scratch="$(mktemp -d /tmp/zq5-install-test-XXXXXX)"
vtoken_pid=""
cleanup() {
  if [[ -n $vtoken_pid ]]; then
    kill "$vtoken_pid" 2>/dev/null || true
    wait "$vtoken_pid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# Runs a step quietly; on failure shows its output and stops.
step() {
  local what="$1"
  shift
  echo "-- $what"
  if ! "$@" >"$scratch/step.log" 2>&1; then
    cat "$scratch/step.log" >&2
    echo "FAIL: $what" >&2
    exit 1
  fi
}

prefix="$scratch/prefix"
libdir="$prefix/$ZQ5_LIBDIR"
library="libzelvar_q5.so.$ZQ5_VERSION"
step "cmake --install $ZQ5_BUILD_DIR --prefix $prefix" \
  "$ZQ5_CMAKE" --install "$ZQ5_BUILD_DIR" --prefix "$prefix"

echo "-- installed files"
expected="$scratch/expected" installed="$scratch/installed"
{
  echo "$ZQ5_BINDIR/zq5"
  echo "$ZQ5_BINDIR/zq5-vtoken"
  for header in "$ZQ5_SOURCE_DIR"/include/zelvar_q5/*.h; do
    echo "$ZQ5_INCLUDEDIR/zelvar_q5/${header##*/}"
  done
  echo "$ZQ5_LIBDIR/$library"
  echo "$ZQ5_LIBDIR/libzelvar_q5.so.$ZQ5_SOVERSION"
  echo "$ZQ5_LIBDIR/libzelvar_q5.so"
  echo "$ZQ5_LIBDIR/pkgconfig/zelvar_q5.pc"
  echo "lib/tmpfiles.d/zelvar_q5.conf"
  for file in Config ConfigVersion Targets Targets-CONFIG; do
    echo "$ZQ5_LIBDIR/cmake/zelvar_q5/zelvar_q5$file.cmake"
  done
  echo "$ZQ5_DATADIR/bash-completion/completions/zq5"
  [[ -n ${ZQ5_MANDIR:-} ]] && echo "$ZQ5_MANDIR/man1/zq5.1"
  echo "$ZQ5_DOCDIR/README.md"
  for doc in "$ZQ5_SOURCE_DIR"/docs/*.md; do echo "$ZQ5_DOCDIR/${doc##*/}"; done
} | sort >"$expected"
# The exported targets' per-configuration file is named after the build type.
(cd "$prefix" && find . -type f -o -type l) | sed 's|^\./||' |
  sed 's|\(cmake/zelvar_q5/zelvar_q5Targets\)-[a-z]*\.cmake$|\1-CONFIG.cmake|' | sort >"$installed"
if ! diff -u "$expected" "$installed" >"$scratch/layout.diff"; then
  fail "the installed files differ from the expected ones (- expected, + installed):"
  cat "$scratch/layout.diff" >&2
fi
[[ $(readlink "$libdir/libzelvar_q5.so.$ZQ5_SOVERSION") == "$library" ]] ||
  fail "libzelvar_q5.so.$ZQ5_SOVERSION does not point to $library"
[[ $(readlink "$libdir/libzelvar_q5.so") == "libzelvar_q5.so.$ZQ5_SOVERSION" ]] ||
  fail "libzelvar_q5.so does not point to libzelvar_q5.so.$ZQ5_SOVERSION"

echo "-- SONAME, run paths and exported symbols"
soname="$(objdump -p "$libdir/$library" | awk '$1 == "SONAME" {print $2}')"
[[ $soname == "libzelvar_q5.so.$ZQ5_SOVERSION" ]] || fail "SONAME is '$soname'"
for elf in "$libdir/$library" "$prefix/$ZQ5_BINDIR/zq5" "$prefix/$ZQ5_BINDIR/zq5-vtoken"; do
  if readelf -d "$elf" | grep -E 'R(UN)?PATH' | grep -qF -e "$ZQ5_BUILD_DIR" -e "$ZQ5_SOURCE_DIR"; then
    fail "${elf##*/} keeps a run path into the build or source tree"
  fi
done
# Every defined dynamic symbol is an interface function under the version node, apart from the
# symbol that defines the node itself.
node="ZELVAR_Q5_$ZQ5_SOVERSION"
readelf --dyn-syms -W "$libdir/$library" |
  awk '$7 != "UND" && ($5 == "GLOBAL" || $5 == "WEAK") {print $8}' | sort -u >"$scratch/symbols"
grep -qx "$node" "$scratch/symbols" || fail "the library defines no version node $node"
: >"$scratch/exported"
while read -r symbol; do
  [[ $symbol == "$node" ]] && continue
  name="${symbol%%@*}"
  [[ $name =~ ^(SKF|EXF|hfs)_ ]] || fail "exported $symbol is not an interface name"
  [[ $symbol == "$name@@$node" ]] || fail "exported $symbol is not under $node"
  echo "$name" >>"$scratch/exported"
done <"$scratch/symbols"
sort -u -o "$scratch/exported" "$scratch/exported"
[[ -s $scratch/exported ]] || fail "the library exports no function"
# Every function the installed headers declare is exported, and nothing else is.
grep -ho 'ZQ5_API [A-Za-z_][A-Za-z0-9_]*(' "$prefix/$ZQ5_INCLUDEDIR"/zelvar_q5/*.h |
  sed 's/^ZQ5_API \(.*\)($/\1/' | sort -u >"$scratch/declared"
if ! diff -u "$scratch/declared" "$scratch/exported" >"$scratch/names.diff"; then
  fail "declared (-) and exported (+) functions differ:"
  cat "$scratch/names.diff" >&2
fi
targets_files=("$libdir"/cmake/zelvar_q5/zelvar_q5Targets*.cmake)
if grep -qF -e "$ZQ5_SOURCE_DIR" -e "$ZQ5_BUILD_DIR" "${targets_files[@]}"; then
  fail "the exported targets name a path of the source or build tree:"
  grep -nF -e "$ZQ5_SOURCE_DIR" -e "$ZQ5_BUILD_DIR" "${targets_files[@]}" >&2
fi

# A private token directory and lock directory; no real devices.
mkdir -m 700 "$scratch/tokens" "$scratch/locks"
token_env=(env -u LD_LIBRARY_PATH ZQ5_REAL_DEVICES=0 ZQ5_VTOKEN_DIR="$scratch/tokens"
           ZQ5_LOCK_DIR="$scratch/locks")
run_env=("${token_env[@]}" LD_LIBRARY_PATH="$libdir")
cflags=(-std=c99 -Wall -Wextra -pedantic -Werror "${sanitize[@]}")

echo "-- pkg-config"
export PKG_CONFIG_LIBDIR="$libdir/pkgconfig" PKG_CONFIG_PATH=""
[[ $(pkg-config --modversion zelvar_q5) == "$ZQ5_VERSION" ]] || fail "pkg-config --modversion"
[[ $(pkg-config --variable=prefix zelvar_q5) == "$prefix" ]] ||
  fail "pkg-config names prefix $(pkg-config --variable=prefix zelvar_q5), not $prefix"
read -r -a pc_cflags <<<"$(pkg-config --cflags zelvar_q5)"
read -r -a pc_libs <<<"$(pkg-config --libs zelvar_q5)"
step "build the consumer with pkg-config's flags (${pc_cflags[*]} ${pc_libs[*]})" \
  "$ZQ5_CC" "${cflags[@]}" "${pc_cflags[@]}" "$here/consumer.c" -o "$scratch/pc_consumer" \
  "${pc_libs[@]}"

echo "-- find_package"
step "configure a fresh project with find_package(zelvar_q5 $ZQ5_VERSION EXACT CONFIG)" \
  "$ZQ5_CMAKE" -S "$here/consumer" -B "$scratch/cmake_consumer" -G "$ZQ5_GENERATOR" \
  -DCMAKE_MAKE_PROGRAM="$ZQ5_MAKE_PROGRAM" -DCMAKE_C_COMPILER="$ZQ5_CC" \
  -DCMAKE_PREFIX_PATH="$prefix" -DZQ5_EXPECTED_VERSION="$ZQ5_VERSION" \
  -DCMAKE_C_FLAGS="${cflags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${sanitize[*]}" \
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
found="$(sed -n 's/^zelvar_q5_DIR:PATH=//p' "$scratch/cmake_consumer/CMakeCache.txt")"
[[ $found == "$libdir/cmake/zelvar_q5" ]] || fail "find_package found the package in '$found'"
step "build it" "$ZQ5_CMAKE" --build "$scratch/cmake_consumer"

consumers=("$scratch/pc_consumer" "$scratch/cmake_consumer/consumer")
for consumer in "${consumers[@]}"; do
  loaded="$("${run_env[@]}" ldd "$consumer" | awk '$1 ~ /^libzelvar_q5\.so/ {print $3}')"
  [[ $loaded == "$libdir/libzelvar_q5.so.$ZQ5_SOVERSION" ]] ||
    fail "${consumer#"$scratch"/} loads '$loaded'"
done

echo "-- no token"
for consumer in "${consumers[@]}"; do
  "${run_env[@]}" "$consumer" || fail "${consumer#"$scratch"/} without a token"
done

echo "-- the installed virtual token"
serial=Q5INSTALL-1
"${run_env[@]}" "$prefix/$ZQ5_BINDIR/zq5-vtoken" --dir "$scratch/tokens" --serial "$serial" \
  --memory >"$scratch/vtoken.out" 2>"$scratch/vtoken.err" &
vtoken_pid=$!
# Bounded: a token that neither gets ready nor exits within 30 s is a failure, not a hang.
for _ in $(seq 300); do
  grep -q '^ready ' "$scratch/vtoken.out" && break
  kill -0 "$vtoken_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q '^ready ' "$scratch/vtoken.out"; then
  cat "$scratch/vtoken.err" >&2
  fail "the installed zq5-vtoken did not get ready"
  exit 1
fi
for consumer in "${consumers[@]}"; do
  "${run_env[@]}" "$consumer" "$serial" || fail "${consumer#"$scratch"/} with token $serial"
done
# The tool finds the installed library through its own run path, without LD_LIBRARY_PATH.
if ! "${token_env[@]}" "$prefix/$ZQ5_BINDIR/zq5" list >"$scratch/list.out" 2>&1 ||
   ! grep -q "^$serial " "$scratch/list.out"; then
  cat "$scratch/list.out" >&2
  fail "the installed zq5 does not list $serial"
fi

if ((failures)); then
  echo "install test: $failures failure(s)" >&2
  exit 1
fi
echo "install test: passed"
