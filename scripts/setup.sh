#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks, then configures and builds one preset.
# Usage: scripts/setup.sh [preset]   (default: debug)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"

packages=(build-essential cmake ninja-build pkg-config clang clang-format clang-tidy
          libmbedtls-dev libssl-dev openssl libsqlite3-dev libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev libfmt-dev mtools dosfstools)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$(nproc)"
