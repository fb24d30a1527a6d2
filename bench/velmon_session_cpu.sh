#!/bin/sh
# CPU load of velmon running four "DemoData" sessions at 1 ms with 24 channels:
# user + system time of the whole process over the run, as a share of one core.
# Usage: bench/velmon_session_cpu.sh [SECONDS] [VELMON]
set -eu
seconds=${1:-30}
velmon=${2:-build/default/tools/velmon}
[ -x "$velmon" ] || { echo "velmon not built: $velmon" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# GNU time writes the process's own CPU seconds; the lines go to /dev/null.
/usr/bin/time -f "%U %S %e" -o "$out" \
  "$velmon" --session -c 20 -c 30 -d "$seconds" DemoData DemoData DemoData DemoData >/dev/null
read -r user sys wall < "$out"
awk -v u="$user" -v s="$sys" -v w="$wall" 'BEGIN {
  printf "velmon --session, 4 x DemoData at 1 ms x 24 channels, %.0f s: user %.2f s, system %.2f s, %.1f %% of one core (target < 5 %%)\n", w, u, s, 100 * (u + s) / w
}'
