#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what a fresh Debian 12 machine lacks, then configures and builds one preset: every
# target, or only the named ones (and what they need).
# Usage: scripts/setup.sh [preset [target...]]   (default: debug, everything)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
shift || true
targets=("$@")
# How long to wait for another package installation (first boot's unattended-upgrades, a second
# terminal) before giving up.
lock_wait="${ZQ5_APT_LOCK_WAIT:-900}"

say() { printf 'setup: %s\n' "$*"; }

packages=(build-essential cmake ninja-build pkg-config clang clang-format clang-tidy
          libmbedtls-dev libssl-dev openssl libsqlite3-dev libgtest-dev libgmock-dev
          libbenchmark-dev libcli11-dev libfmt-dev nlohmann-json3-dev help2man mtools dosfstools
          valgrind)

# Prints "pid (command) holds path" for each package manager lock some process holds. dpkg and
# apt take POSIX locks, which /proc/locks lists by device and inode (readable without root).
lock_holders() {
  local lock d dev pid
  for lock in /var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock \
              /var/cache/apt/archives/lock; do
    [ -e "$lock" ] || continue
    d="$(stat -c %d "$lock")"  # the file system's device number, as the kernel encodes it
    dev="$(printf '%02x:%02x:%s' $(((d >> 8) & 0xfff)) $(((d & 0xff) | ((d >> 12) & 0xfff00))) \
      "$(stat -c %i "$lock")")"
    while read -r pid; do
      echo "$pid ($(cat "/proc/$pid/comm" 2>/dev/null || echo '?')) holds $lock"
    done < <(awk -v dev="$dev" '$(NF-2) == dev {print $(NF-3)}' /proc/locks | sort -u)
  done
}

# apt-get update does not honour DPkg::Lock::Timeout for the package lists' lock, and neither
# says anything while it waits: wait here, visibly, then let apt-get's own time-out cover a race.
wait_for_package_manager() {
  local waited=0 holders
  holders="$(lock_holders)"
  [ -z "$holders" ] && return 0
  say "another package installation is running; waiting for it to finish (up to ${lock_wait}s):"
  sed 's/^/  /' <<<"$holders"
  while [ -n "$holders" ]; do
    if ((waited >= lock_wait)); then
      say "still locked after ${lock_wait}s; try again once it has finished" >&2
      exit 1
    fi
    sleep 5
    waited=$((waited + 5))
    ((waited % 30 == 0)) && say "still waiting (${waited}s)"
    holders="$(lock_holders)"
  done
  say "the package manager is free again"
}

say "checking packages (${#packages[@]})"
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  say "missing: ${missing[*]}"
  apt=(env DEBIAN_FRONTEND=noninteractive apt-get -o "DPkg::Lock::Timeout=$lock_wait")
  [ "$(id -u)" -eq 0 ] || apt=(sudo "${apt[@]}")
  wait_for_package_manager
  say "updating the package lists (apt-get update)"
  "${apt[@]}" update
  wait_for_package_manager
  say "installing ${missing[*]} (apt-get install)"
  "${apt[@]}" install -y "${missing[@]}"
else
  say "all packages present"
fi

say "configuring preset $preset (build/$preset)"
cmake --preset "$preset"
if ((${#targets[@]})); then
  say "building targets ${targets[*]} (preset $preset)"
  cmake --build --preset "$preset" -j "$(nproc)" --target "${targets[@]}"
else
  say "building everything (preset $preset)"
  cmake --build --preset "$preset" -j "$(nproc)"
fi
