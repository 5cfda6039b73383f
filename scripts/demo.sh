#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The demo: starts a virtual token in a temporary directory and drives it with zq5.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what the demo runs; scripts/test.sh builds the rest of the debug tree later.
scripts/setup.sh debug zq5 zq5-vtoken zelvar_q5
bin=build/debug
work="$(mktemp -d)"
export ZQ5_VTOKEN_DIR="$work/tokens" ZQ5_REAL_DEVICES=0
token_pid=""
second_pid=""
cleanup() {
  for pid in $token_pid $second_pid; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

"$bin/vtoken/zq5-vtoken" --serial Q5DEMO0001 --state "$work/state" >"$work/token.out" &
token_pid=$!
for _ in $(seq 50); do grep -q '^ready' "$work/token.out" 2>/dev/null && break; sleep 0.1; done

zq5="$bin/tools/zq5/zq5"
run() { echo; echo "\$ zq5 $*"; "$zq5" "$@"; }
# A command the token refuses; the demo goes on.
refused() { echo; echo "\$ zq5 $*"; if "$zq5" "$@"; then exit 1; else echo "(exit $?)"; fi; }
run list
run info
run label "Demo token"
run info --json
# The virtual token's factory key; zq5 reads it from the environment and never prints it.
export ZQ5_DEVAUTH_KEY=1234567812345678
run devauth
run transmit 80500000000008
refused transmit 80EE0000
refused info -d NO-SUCH-TOKEN
# A script's commands, with the token held so that no other program's calls come in between.
run -d Q5DEMO0001 lock -- "$zq5" devauth

# A token arriving, and leaving a second later: zq5 watch reports both as they happen.
echo
echo "\$ zq5 watch --count 2        # meanwhile a second token is plugged in, then out"
"$zq5" -v watch --count 2 2>"$work/watch.err" &
watch_pid=$!
for _ in $(seq 100); do grep -q watching "$work/watch.err" 2>/dev/null && break; sleep 0.05; done
"$bin/vtoken/zq5-vtoken" --serial Q5DEMO0002 --unplug-after 1000 >/dev/null &
second_pid=$!
wait "$watch_pid"
kill "$second_pid" && wait "$second_pid" 2>/dev/null || true
second_pid=""

# An application with its two PINs, a file written and read back under the user PIN. PINs come
# from the environment here; on a terminal zq5 asks for them without echo.
export ZQ5_ADMIN_PIN=demo-admin ZQ5_USER_PIN=246810 ZQ5_PIN=246810
run app create DEMO --user-retries 5
run app list
run pin verify DEMO
ZQ5_PIN=000000 refused pin verify DEMO
run pin info DEMO
printf 'hello, token\n' >"$work/hello.txt"
run file create DEMO hello --size 13 --login user
run file write DEMO hello -i "$work/hello.txt" --login user
run file read DEMO hello --login user
run file list DEMO

# The FAT engine on an image file.
echo "a note" >"$work/note.txt"
run fat -i "$work/vol.img" format --size 8M
run fat -i "$work/vol.img" mkdir -p ::/notes/2026
run fat -i "$work/vol.img" cp "$work/note.txt" ::/notes/2026/
run fat -i "$work/vol.img" ls -l ::/notes/2026
run fat -i "$work/vol.img" check
