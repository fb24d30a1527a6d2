#!/bin/sh
# Load of velmon running SESSIONS "DemoData" sessions (default 26, as many as
# the program opens) at 1 ms with 24 channels, lines to /dev/null: CPU of the
# whole process as a share of one core, its peak resident memory, and its
# wake-ups (context switches of all its threads) per second.
# Usage: bench/velmon_sessions_load.sh [SECONDS] [SESSIONS] [VELMON]
# VEL_STATS=PERIOD adds --stats PERIOD (every channel's stability, all six
# statistics, to /dev/null with the lines).
set -eu
seconds=${1:-10}
sessions=${2:-26}
velmon=${3:-build/default/tools/velmon}
[ -x "$velmon" ] || { echo "velmon not built: $velmon" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time" >&2; exit 1; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
set --
i=0
while [ "$i" -lt "$sessions" ]; do
  set -- "$@" DemoData
  i=$((i + 1))
done
# GNU time: user and system seconds, wall seconds, peak RSS in KB, voluntary
# and involuntary context switches, summed over the process's threads.
stats=
[ -n "${VEL_STATS:-}" ] && stats="--stats $VEL_STATS"
# shellcheck disable=SC2086 # $stats is one option and its value, or nothing
/usr/bin/time -f "%U %S %e %M %w %c" -o "$out" "$velmon" --session -c 20 -c 30 -d "$seconds" $stats "$@" >/dev/null
read -r user sys wall rss voluntary involuntary < "$out"
awk -v st="${VEL_STATS:+ --stats $VEL_STATS}" -v n="$sessions" -v u="$user" -v s="$sys" -v w="$wall" -v r="$rss" -v vo="$voluntary" -v iv="$involuntary" 'BEGIN {
  printf "velmon --session%s, %d x DemoData at 1 ms x 24 channels, %.0f s: user %.2f s, system %.2f s, %.1f %% of one core, peak RSS %.0f MB, %.0f wake-ups/s (%d voluntary, %d involuntary)\n", st, n, w, u, s, 100 * (u + s) / w, r / 1024, (vo + iv) / w, vo, iv
}'
