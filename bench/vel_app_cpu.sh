#!/bin/sh
# CPU load of VEL_App under Xvfb with four "DemoData" sessions at 1 ms with 24
# channels and the message window open: user + system time of the program over
# the run (start-up and close included), as a share of one core. Then the same
# figure for velmon with the same four sessions, so one run gives both.
# Usage: bench/vel_app_cpu.sh [SECONDS] [VEL_APP] [VELMON]
# VEL_WINDOWS=tables adds per session a phase-difference and a frequency table;
# VEL_WINDOWS=graphs a phase-difference graph and a frequency table;
# VEL_WINDOWS=graph1 only a phase-difference graph per session.
# VEL_SESSIONS=N runs N sessions in place of four (1 to 26, the velmon
# comparison then runs as many).
# Besides the whole run, the steady state is sampled from /proc between a few
# seconds after the start and a few seconds before the close: the whole
# process and its main (GUI) thread, each as a share of one core.
set -eu
seconds=${1:-30}
windows=${VEL_WINDOWS:-messages}
sessions=${VEL_SESSIONS:-4}
case $sessions in '' | *[!0-9]*) echo "VEL_SESSIONS must be a number" >&2; exit 1 ;; esac
[ "$sessions" -ge 1 ] && [ "$sessions" -le 26 ] || { echo "VEL_SESSIONS must be 1 to 26" >&2; exit 1; }
last=$((sessions - 1))
app=${2:-build/default/src/app/VEL_App}
velmon=${3:-build/default/tools/velmon}
here=$(dirname "$0")
[ -x "$app" ] || { echo "VEL_App not built: $app" >&2; exit 1; }
[ -x "$velmon" ] || { echo "velmon not built: $velmon" >&2; exit 1; }
for tool in xvfb-run timeout /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
case $app in /*) ;; *) app=$(pwd)/$app ;; esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
ini=$tmp/VEL_App.ini
out=$tmp/time.txt
log=$tmp/output.txt
mkdir -p "$tmp/config" "$tmp/state" "$tmp/data" "$tmp/cache" "$tmp/run"
chmod 700 "$tmp/run"

# Interval=1000 is overwritten only from a counter's header: 1 afterwards means
# the simulator really ran at 1 ms.
{
  echo "SessionCount=$sessions"
  for i in $(seq 0 "$last"); do
    echo "Session_${i}_SessionType=0"
    echo "Session_${i}_OpenString=DemoData"
    echo "Session_${i}_DemoChannels=24"
    echo "Session_${i}_DemoRate=0"
    echo "Session_${i}_Interval=1000"
  done
  echo "View_1_Id=8"
  echo "View_1_Session=-1"
  if [ "$windows" = tables ]; then
    # Per session a phase-difference and a frequency table (the info panels come anyway).
    n=1
    for i in $(seq 0 "$last"); do
      for kind in 5 6; do
        n=$((n + 1))
        echo "View_${n}_Id=$kind"
        echo "View_${n}_Session=$i"
        echo "View_${n}_Left=$((i * 240))"
        echo "View_${n}_Top=$(((kind - 5) * 330 + 200))"
        echo "View_${n}_Width=240"
        echo "View_${n}_Height=330"
      done
    done
    echo "ChildCount=$n"
  elif [ "$windows" = graphs ]; then
    # Per session a phase-difference graph and a frequency table.
    n=1
    for i in $(seq 0 "$last"); do
      n=$((n + 1))
      echo "View_${n}_Id=1"
      echo "View_${n}_Session=$i"
      echo "View_${n}_Left=$(((i % 2) * 640))"
      echo "View_${n}_Top=$((i / 2 * 300))"
      echo "View_${n}_Width=640"
      echo "View_${n}_Height=300"
      n=$((n + 1))
      echo "View_${n}_Id=6"
      echo "View_${n}_Session=$i"
      echo "View_${n}_Left=$((i * 240))"
      echo "View_${n}_Top=600"
      echo "View_${n}_Width=240"
      echo "View_${n}_Height=200"
    done
    echo "ChildCount=$n"
  elif [ "$windows" = graph1 ]; then
    # Per session one phase-difference graph, tiled over the screen.
    n=1
    for i in $(seq 0 "$last"); do
      n=$((n + 1))
      echo "View_${n}_Id=1"
      echo "View_${n}_Session=$i"
      echo "View_${n}_Left=$(((i % 4) * 320))"
      echo "View_${n}_Top=$((i / 4 % 4 * 200))"
      echo "View_${n}_Width=320"
      echo "View_${n}_Height=200"
    done
    echo "ChildCount=$n"
  else
    echo "ChildCount=1"
  fi
} > "$ini"

# The steady-state sampler: finds the program by its unique ini path, reads
# the ticks of the process and of its main thread (tid = pid) twice.
steady=$tmp/steady.txt
hz=$(getconf CLK_TCK)
sample() {
  settle=5
  span=$((${seconds%.*} - settle - 3))
  [ "$span" -ge 2 ] || return 0
  pid=
  tries=0
  while [ -z "$pid" ] && [ "$tries" -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
    for stat in /proc/[0-9]*/cmdline; do
      if { tr '\0' ' ' < "$stat"; } 2>/dev/null | grep -q "^$app --ini $ini "; then
        pid=${stat#/proc/}
        pid=${pid%/cmdline}
        break
      fi
    done
  done
  [ -n "$pid" ] || return 0
  sleep "$settle"
  # Fields 14 and 15 (utime, stime) after the ")" of the command name.
  ticks() { sed 's/.*) //' "$1" 2>/dev/null | awk '{ print $12 + $13 }'; }
  p0=$(ticks "/proc/$pid/stat"); m0=$(ticks "/proc/$pid/task/$pid/stat"); t0=$(date +%s.%N)
  sleep "$span"
  p1=$(ticks "/proc/$pid/stat"); m1=$(ticks "/proc/$pid/task/$pid/stat"); t1=$(date +%s.%N)
  [ -n "$p0" ] && [ -n "$p1" ] && [ -n "$m0" ] && [ -n "$m1" ] || return 0
  awk -v p0="$p0" -v p1="$p1" -v m0="$m0" -v m1="$m1" -v t0="$t0" -v t1="$t1" -v hz="$hz" 'BEGIN {
    w = t1 - t0
    printf "%.1f %.1f %.1f\n", 100 * (p1 - p0) / hz / w, 100 * (m1 - m0) / hz / w, w
  }' > "$steady"
}
sample &
sampler=$!

# time sits inside xvfb-run so that only VEL_App is counted, not the X server.
# The outer timeout keeps a hung program (e.g. a modal box) from blocking.
status=0
(
  cd "$tmp"
  HOME=$tmp TMPDIR=$tmp XDG_CONFIG_HOME=$tmp/config XDG_STATE_HOME=$tmp/state \
  XDG_DATA_HOME=$tmp/data XDG_CACHE_HOME=$tmp/cache XDG_RUNTIME_DIR=$tmp/run \
    timeout -k 10 $((${seconds%.*} + 120)) \
    env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 1280x800x24" \
    /usr/bin/time -f "%U %S %e" -o "$out" \
    "$app" --ini "$ini" --quit-after "$seconds"
) >"$log" 2>&1 || status=$?

fail() {
  echo "vel_app_cpu: $1" >&2
  if [ -s "$log" ]; then
    echo "--- VEL_App output (last lines) ---" >&2
    tail -n 20 "$log" >&2
  fi
  exit 1
}
wait "$sampler" 2>/dev/null || true
case $status in 124 | 137) fail "VEL_App did not close within the time limit" ;; esac
[ "$status" -eq 0 ] || fail "VEL_App ended with status $status"
if grep -Eq 'Segmentation fault|Aborted|core dumped|terminate called|AddressSanitizer|runtime error:|Fatal|FATAL' "$log"; then
  fail "VEL_App crashed or reported a fatal error"
fi
[ -s "$out" ] || fail "no time figures written"
# A clean close saves the settings.
tr -d '\r' < "$ini" > "$tmp/saved.ini"
grep -qx "SessionCount=$sessions" "$tmp/saved.ini" || fail "settings not saved with SessionCount=$sessions: no normal close"
for i in $(seq 0 "$last"); do
  for kv in DemoChannels=24 DemoRate=0 Interval=1; do
    grep -qx "Session_${i}_$kv" "$tmp/saved.ini" ||
      fail "session $i did not run as set up: Session_${i}_$kv missing, got $(grep "^Session_${i}_${kv%%=*}=" "$tmp/saved.ini" || echo nothing)"
  done
done

# A terminated command puts a note before the figures; the last line has them.
read -r user sys wall <<EOF
$(tail -n 1 "$out")
EOF
if [ "$windows" = tables ]; then
  shown="message window, 8 tables and 4 info panels (target < 8 %)"
elif [ "$windows" = graphs ]; then
  shown="message window, 4 phase-difference graphs, 4 tables and 4 info panels (target < 10 %)"
elif [ "$windows" = graph1 ]; then
  shown="message window, $sessions phase-difference graphs and $sessions info panels"
else
  shown="message window open"
fi
app_line=$(awk -v n="$sessions" -v u="$user" -v s="$sys" -v w="$wall" -v d="$seconds" -v win="$shown" 'BEGIN {
  printf "VEL_App, %d x DemoData at 1 ms x 24 channels, %s, %s s (wall %.1f s): user %.2f s, system %.2f s, %.1f %% of one core\n", n, win, d, w, u, s, 100 * (u + s) / w
}')
echo "$app_line"
if [ -s "$steady" ]; then
  read -r whole main span < "$steady"
  echo "VEL_App steady state over $span s: whole process $whole % of one core, main (GUI) thread $main % of one core"
fi

if [ "$sessions" -eq 4 ]; then
  velmon_line=$("$here/velmon_session_cpu.sh" "$seconds" "$velmon")
else
  velmon_line=$("$here/velmon_sessions_load.sh" "$seconds" "$sessions" "$velmon")
fi
echo "$velmon_line"

app_pct=$(echo "$app_line" | sed -n 's/.* \([0-9.]*\) % of one core.*/\1/p')
velmon_pct=$(echo "$velmon_line" | sed -n 's/.* \([0-9.]*\) % of one core.*/\1/p')
if [ "$windows" = tables ] || [ "$windows" = graphs ] || [ "$windows" = graph1 ]; then
  # The windows cost on top of the sessions; the target is the whole figure.
  target=8
  [ "$windows" = graphs ] && target=10
  [ "$windows" = graph1 ] && target=20
  awk -v a="$app_pct" -v v="$velmon_pct" -v t="$target" 'BEGIN {
    printf "VEL_App - velmon: %+.1f percentage points for the windows; VEL_App %.1f %% (target: below %d %% of one core)\n", a - v, a, t
  }'
else
  awk -v a="$app_pct" -v v="$velmon_pct" 'BEGIN {
    printf "VEL_App - velmon: %+.1f percentage points (target: within 1 percentage point of velmon)\n", a - v
  }'
fi
