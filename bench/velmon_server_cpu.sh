#!/bin/bash
# CPU load of velmon running one "DemoData" session at 1 ms with 24 channels
# and its local data server, first without subscribers, then with 8 `nc`
# subscribers on loopback reading every line: user + system time of velmon
# over the run, as a share of one core.
# Usage: bench/velmon_server_cpu.sh [SECONDS] [VELMON]
set -eu
seconds=${1:-30}
velmon=${2:-build/default/tools/velmon}
subscribers=8
[ -x "$velmon" ] || { echo "velmon not built: $velmon" >&2; exit 1; }
command -v nc >/dev/null || { echo "nc not installed (scripts/bootstrap installs it)" >&2; exit 1; }
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

run() {  # $1 = number of subscribers
  : > "$work/out"
  /usr/bin/time -f "%U %S %e" -o "$work/time" \
    "$velmon" --session --server 0 -c 20 -c 30 -d "$seconds" DemoData > "$work/out" &
  local vm=$!
  local port=""
  for _ in $(seq 100); do
    port=$(grep -o "A server: listening on port [0-9]*" "$work/out" 2>/dev/null | grep -o "[0-9]*$" || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  [ -n "$port" ] || { echo "velmon did not start its server" >&2; exit 1; }
  local base=$((40000 + RANDOM % 20000))
  for i in $(seq "$1"); do
    local p=$((base + i))
    nc -l 127.0.0.1 "$p" > "$work/sub$i" &
    pids+=($!)
    sleep 0.1
    printf 'CONNECT 127.0.0.1:%d\r\n' "$p" | nc -q 1 127.0.0.1 "$port" > "$work/answer$i"
  done
  wait "$vm"
  local got=0
  for i in $(seq "$1"); do
    grep -q '^OK' "$work/answer$i" || { echo "subscriber $i: $(cat "$work/answer$i")" >&2; exit 1; }
    got=$((got + $(wc -l < "$work/sub$i")))
  done
  read -r user sys wall < "$work/time"
  awk -v u="$user" -v s="$sys" -v w="$wall" -v n="$1" -v g="$got" 'BEGIN {
    printf "velmon --session --server, 1 x DemoData at 1 ms x 24 channels, %d subscribers (%d lines received), %.0f s: user %.2f s, system %.2f s, %.1f %% of one core (target < 6 %%)\n", n, g, w, u, s, 100 * (u + s) / w
  }'
}

run 0
run "$subscribers"
