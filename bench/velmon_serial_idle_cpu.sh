#!/bin/sh
# CPU load of a counter session whose serial line is open and quiet: the test
# counter on a pseudo-terminal sends 24 channels at 1 ms for two seconds, then
# falls silent with the terminal open. The session reports the interruption
# once and keeps the port open, waiting for the counter. velmon's user + system
# time (/proc/<pid>/stat) over SECONDS of that silence, as a share of one core.
# Usage: bench/velmon_serial_idle_cpu.sh [SECONDS] [VELMON] [TESTCOUNTER]
set -eu
. "$(dirname "$0")/process_cpu.sh"
seconds=${1:-30}
velmon=${2:-build/default/tools/velmon}
testcounter=${3:-$(dirname "$velmon")/testcounter}
[ -x "$velmon" ] || { echo "velmon not built: $velmon" >&2; exit 1; }
[ -x "$testcounter" ] || { echo "testcounter not built: $testcounter" >&2; exit 1; }
tmp=$(mktemp -d)
counter=
monitor=
cleanup() {
  [ -z "$monitor" ] || { kill "$monitor" 2>/dev/null || true; wait "$monitor" 2>/dev/null || true; }
  [ -z "$counter" ] || { kill "$counter" 2>/dev/null || true; wait "$counter" 2>/dev/null || true; }
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

"$testcounter" --channels 24 --rate 0 --silent-after 2 >"$tmp/counter.out" 2>"$tmp/counter.err" &
counter=$!
# Its first line names the terminal.
i=0
while [ ! -s "$tmp/counter.out" ] && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
pty=$(head -n 1 "$tmp/counter.out")
[ -n "$pty" ] || { echo "testcounter gave no terminal" >&2; cat "$tmp/counter.err" >&2; exit 1; }

"$velmon" --session -d $((seconds + 60)) "$pty" >"$tmp/velmon.out" 2>"$tmp/velmon.err" &
monitor=$!
# Two seconds of data, the interruption reported two seconds into the silence, and a margin.
sleep 6

window=$(cpu_window "$monitor" "$seconds") ||
  { echo "velmon ended early" >&2; cat "$tmp/velmon.out" "$tmp/velmon.err" >&2; exit 1; }

kill "$monitor"
wait "$monitor" || true
monitor=

# The window counts only if the counter had sent and the port stayed open through it.
lines=$(grep -c '^A [0-9-]' "$tmp/velmon.out" || true)
grep -q 'Data transfer interrupted' "$tmp/velmon.out" ||
  { echo "the session saw no interruption; the line was not quiet" >&2; cat "$tmp/velmon.out" >&2; exit 1; }
if grep -q 'error: SerialDevice does not send' "$tmp/velmon.out"; then
  echo "the session closed the port as a hardware fault" >&2; exit 1
fi
[ "$lines" -gt 0 ] || { echo "no measurement came before the silence" >&2; exit 1; }

echo "$window" | awk -v n="$lines" '{
  u = $1; s = $2; w = $3
  printf "velmon --session on a quiet serial line (pty; the counter fell silent after %d measurements), %.0f s: user %.2f s, system %.2f s, %.3f %% of one core (target < 0.5 %%)\n", n, w, u, s, 100 * (u + s) / w
}'
