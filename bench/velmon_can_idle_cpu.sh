#!/bin/sh
# CPU load of a counter session on a CAN node that is open and quiet: velmon
# opens "CAN:RAZAR0A CHANNEL2" through the stand-in of the adapter's library
# (tests/fakes/pcan, on the library path), whose counter answers the start
# command with one step's reports and then falls silent (FAKE_PCAN_SILENT):
# the receive event has been signalled once. velmon's user + system time
# (/proc/<pid>/stat) over SECONDS, as a share of one core; the adapter's
# worker must sleep on its receive event, not spin. Target: below 1 %.
# Usage: bench/velmon_can_idle_cpu.sh [SECONDS] [VELMON] [STAND-IN FOLDER]
set -eu
. "$(dirname "$0")/process_cpu.sh"
seconds=${1:-30}
velmon=${2:-build/default/tools/velmon}
fakedir=${3:-$(dirname "$(dirname "$velmon")")/tests/fakes/pcan/whole}
[ -x "$velmon" ] || { echo "velmon not built: $velmon" >&2; exit 1; }
[ -r "$fakedir/libpcanbasic.so" ] || { echo "stand-in not built: $fakedir/libpcanbasic.so" >&2; exit 1; }
tmp=$(mktemp -d)
monitor=
cleanup() {
  [ -z "$monitor" ] || { kill "$monitor" 2>/dev/null || true; wait "$monitor" 2>/dev/null || true; }
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

LD_LIBRARY_PATH="$fakedir" FAKE_PCAN_SILENT=1 \
  "$velmon" --session -d $((seconds + 60)) "CAN:RAZAR0A CHANNEL2" >"$tmp/velmon.out" 2>"$tmp/velmon.err" &
monitor=$!
sleep 3

window=$(cpu_window "$monitor" "$seconds") ||
  { echo "velmon ended early" >&2; cat "$tmp/velmon.out" "$tmp/velmon.err" >&2; exit 1; }

kill "$monitor"
wait "$monitor" || true
monitor=

grep -q 'Connected to: CAN:RAZAR0A CHANNEL2' "$tmp/velmon.out" ||
  { echo "the CAN device did not open" >&2; cat "$tmp/velmon.out" "$tmp/velmon.err" >&2; exit 1; }
grep -q 'Disconnect' "$tmp/velmon.out" ||
  { echo "the session did not stay open to its end" >&2; cat "$tmp/velmon.out" >&2; exit 1; }

echo "$window" | awk '{
  u = $1; s = $2; w = $3; load = 100 * (u + s) / w
  printf "velmon --session on a quiet CAN node (stand-in adapter library), %.0f s: user %.2f s, system %.2f s, %.3f %% of one core (target < 1 %%)\n", w, u, s, load
  if (load >= 1) exit 1
}'
