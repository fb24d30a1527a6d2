#!/bin/sh
# CPU load of the headless recorder: four "DemoData" sessions at 1 ms with 24
# channels, all logged in one phase definition, as a share of one core, and
# the bytes of log files written per second.
# Usage: bench/velmon_recorder_cpu.sh [SECONDS] [VELMON]
set -eu
seconds=${1:-30}
velmon=${2:-build/default/tools/velmon}
[ -x "$velmon" ] || { echo "velmon not built: $velmon" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ini=$tmp/VEL_App.ini
{
  echo "SessionCount=4"
  for i in 0 1 2 3; do
    echo "Session_${i}_SessionType=0"
    echo "Session_${i}_OpenString=DemoData"
    echo "Session_${i}_DemoChannels=24"
    echo "Session_${i}_DemoRate=0"
  done
  echo "LogRootFolder=$tmp/logs/"
  echo "Log_DefsCount=1"
  echo "Log_1_Count=4"
  for i in 0 1 2 3; do
    n=$((i + 1))
    echo "Log_1_Simple${n}_SessionIndex=$i"
    echo "Log_1_Simple${n}_LogType=0"
    echo "Log_1_Simple${n}_Enabled1=111111111111111111111111"
  done
  echo "Log_1_FileName=$tmp/logs/bench.dat"
  echo "Log_1_Enabled=True"
} > "$ini"
out=$tmp/time.txt
/usr/bin/time -f "%U %S %e" -o "$out" "$velmon" --ini "$ini" -d "$seconds" >/dev/null
read -r user sys wall < "$out"
bytes=$(cat "$tmp"/logs/* 2>/dev/null | wc -c)
awk -v u="$user" -v s="$sys" -v w="$wall" -v b="$bytes" 'BEGIN {
  printf "velmon --ini, 4 x DemoData at 1 ms x 24 channels in one phase log, %.0f s: user %.2f s, system %.2f s, %.1f %% of one core (target < 6 %%), %.0f bytes of log files per second\n", w, u, s, 100 * (u + s) / w, b / w
}'
