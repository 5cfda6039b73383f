#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the crypto fuzz target with libFuzzer (the fuzz preset) and runs it for a bounded time
# over the seed corpus. Usage: scripts/fuzz-crypto.sh [seconds, default 60]
set -euo pipefail

seconds="${1:-60}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target crypto_fuzz -j 2

# New inputs go to a scratch corpus so the committed seeds stay small; crashes are kept.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
artifacts="build/fuzz/crypto-artifacts"
mkdir -p "$artifacts"

build/fuzz/fuzz/crypto_fuzz -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$scratch" fuzz/corpus/crypto
