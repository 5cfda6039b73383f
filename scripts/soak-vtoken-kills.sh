#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Kill soak of the virtual token's store: a client drives wrong and right PIN tries, unblocks and
# file writes against zq5-vtoken on a state directory, and the token is killed with SIGKILL at a
# random moment, ROUNDS times (default 200). After each restart on the same state the client
# checks that the token holds either the state of the last answered command or that of the
# command in flight: a file of one generation throughout, PIN tries never back up.
# Usage: scripts/soak-vtoken-kills.sh [rounds] [build directory, default build/debug]
set -eu
rounds=${1:-200}
cd "$(dirname "$0")/.."
build=${2:-build/debug}
[ -f "$build/CMakeCache.txt" ] || cmake --preset debug >/dev/null
cmake --build "$build" --target zq5-vtoken vtoken_kill_client >/dev/null
vtoken=$PWD/$build/vtoken/zq5-vtoken
client=$PWD/$build/tests/soak/vtoken_kill_client

work=$(mktemp -d)
token_pid=
cleanup() {
  [ -n "$token_pid" ] && kill -9 "$token_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$work/dir" "$work/state"
socket=$work/dir/soak.sock
record=$work/record

# Starts the token on the state directory and waits until it announces its socket.
start_token() {
  : >"$work/out"
  "$vtoken" --dir "$work/dir" --serial SOAK --state "$work/state" >"$work/out" 2>"$work/err" &
  token_pid=$!
  for _ in $(seq 1 500); do
    grep -q '^ready ' "$work/out" 2>/dev/null && return 0
    kill -0 "$token_pid" 2>/dev/null || { echo "token did not start:"; cat "$work/err"; exit 1; }
    sleep 0.01
  done
  echo "token did not announce itself"; exit 1
}

start_token
"$client" "$socket" "$record" setup || { echo "set-up failed"; exit 1; }
# The kills land within the time a stream of a few hundred commands takes.
kill -9 "$token_pid"; wait "$token_pid" 2>/dev/null || true

inconsistent=0 checks=0
for round in $(seq 1 "$rounds"); do
  start_token
  "$client" "$socket" "$record" run >>"$work/checks" 2>&1 &
  client_pid=$!
  delay_ms=$((RANDOM % 400))
  sleep "0.$(printf '%03d' "$delay_ms")"
  kill -9 "$token_pid"
  wait "$token_pid" 2>/dev/null || true
  token_pid=
  if ! wait "$client_pid"; then
    inconsistent=$((inconsistent + 1))
    echo "round $round:"; tail -n 3 "$work/checks"
  fi
done
# One more start: the state after the last kill is checked too.
start_token
"$client" "$socket" "$record" run >>"$work/checks" 2>&1 &
client_pid=$!
sleep 0.2
kill -9 "$token_pid"; wait "$token_pid" 2>/dev/null || true
token_pid=
wait "$client_pid" || inconsistent=$((inconsistent + 1))

checks=$(grep -c '^check ' "$work/checks" || true)
# Checks that found the command in flight at the kill already committed.
landed=$(awk '/^check / {
  t = $3; at = $5; pt = $8; g = $10; ag = $12; pg = $15
  sub(/,/, "", at); sub(/\)/, "", pt); sub(/,/, "", ag); sub(/\):/, "", pg)
  if ((t == pt && t != at) || (g == pg && g != ag)) n++
} END { print n + 0 }' "$work/checks")
echo "kills: $((rounds + 1)) (SIGKILL at 0-399 ms into a stream), state checks after restart: $checks, inconsistent: $inconsistent"
echo "checks that found the command in flight committed: $landed; last check:"
grep '^check ' "$work/checks" | tail -n 1
[ "$inconsistent" -eq 0 ] && [ "$checks" -gt 0 ]
