# Sourced by the benches that measure a process's CPU load from outside.

# User and system time of a process in clock ticks (fields 14 and 15 of
# /proc/<pid>/stat; the name in field 2 may hold blanks). Fails once it has ended.
process_ticks() {
  [ -r "/proc/$1/stat" ] || return 1
  sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 " " $13}'
}

# "user system wall" in seconds that process PID used over the next SECONDS;
# fails when it ends before.
cpu_window() {
  cpu_t0=$(process_ticks "$1") || return 1
  cpu_w0=$(cut -d' ' -f1 /proc/uptime)
  sleep "$2"
  cpu_t1=$(process_ticks "$1") || return 1
  cpu_w1=$(cut -d' ' -f1 /proc/uptime)
  echo "$cpu_t0 $cpu_t1 $cpu_w0 $cpu_w1" |
    awk -v hz="$(getconf CLK_TCK)" '{ printf "%.4f %.4f %.4f\n", ($3 - $1) / hz, ($4 - $2) / hz, $6 - $5 }'
}
