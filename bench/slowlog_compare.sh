#!/usr/bin/env bash
# The slow-log reader against pt-query-digest (Debian's percona-toolkit, used only as a speed
# and count reference) on the same log: the private MariaDB's slow log under sysbench with
# long_query_time 0, generated here and removed afterwards.
#
#   1. Whole process against whole process: bm-digest --slow-log (parser, sequencer and the
#      statistics engine, the report to /dev/null) and pt-query-digest (its report to
#      /dev/null): CPU seconds, entries per CPU second and MB per CPU second.
#   2. The counts per query: the query IDs of bm-digest --json against the classes of
#      pt-query-digest --output json, matched by count (both group sysbench's statements the
#      same way, so the sorted counts must be equal).
#   3. Following a live log: bench/slowlog_follow follows a file while it is written at RATE
#      entries a second, and prints the share of a core its reading took.
#
# usage: bench/slowlog_compare.sh [BUILD_DIR] [ENTRIES] [RATE]
#   BUILD_DIR: a Release build with -DBM_BENCH=ON (default build/rel; configured and built when
#   missing), ENTRIES: at least this many log entries (default 1000000), RATE: entries a second
#   for the live log (default 50000). BM_BENCH_KEEP=1 keeps the work directory.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/rel}
entries=${2:-1000000}
rate=${3:-50000}
command -v pt-query-digest >/dev/null || { echo "pt-query-digest not found (scripts/setup.sh)" >&2; exit 1; }
command -v sysbench >/dev/null || { echo "sysbench not found (scripts/setup.sh)" >&2; exit 1; }

if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBM_BENCH=ON >/dev/null
fi
ninja -C "$build" bm-digest slowlog_follow >/dev/null

work=$(mktemp -d)
cleanup() {
  "$root/scripts/private-mariadb.sh" stop "$work/db" || true
  if [[ "${BM_BENCH_KEEP:-0}" == 1 ]]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

"$root/scripts/private-mariadb.sh" start "$work/db" >/dev/null
# shellcheck disable=SC1091
source "$work/db/env"
printf '[client]\nuser=%s\npassword=%s\nsocket=%s\n' "$USER" "$PASSWORD" "$SOCKET" >"$work/my.cnf"
chmod 600 "$work/my.cnf"
sql() { mariadb --defaults-file="$work/my.cnf" -e "$1"; }
sql "CREATE DATABASE IF NOT EXISTS sbtest"
sb=(sysbench oltp_read_write --db-driver=mysql --mysql-socket="$SOCKET" --mysql-user="$USER"
  --mysql-password="$PASSWORD" --mysql-db=sbtest --tables=4 --table-size=10000)
"${sb[@]}" prepare >/dev/null
log="$work/slow.log"
sql "SET GLOBAL slow_query_log_file='$log'; SET GLOBAL long_query_time=0; SET GLOBAL log_output='FILE';
     SET GLOBAL slow_query_log=1"
# oltp_read_write: 20 statements a transaction with BEGIN and COMMIT.
"${sb[@]}" --threads=8 --time=0 --events=$((entries / 20 + 100)) run >/dev/null
sql "SET GLOBAL slow_query_log=0"
count=$(grep -c '^# Query_time' "$log")
bytes=$(stat -c %s "$log")
mb=$(echo "scale=1; $bytes / 1000000" | bc)
echo "log: $count entries, $mb MB"

# measure PROGRAM ARGS...: "wall cpu" seconds of one run (cpu = user + system), output discarded.
measure() {
  local TIMEFORMAT='%R %U %S' t
  t=$( { time "$@" >/dev/null 2>/dev/null; } 2>&1 )
  read -r wall user sys <<<"$t"
  echo "$wall $(echo "$user + $sys" | bc)"
}
report() {  # report NAME WALL CPU
  printf '%-24s wall %7ss   cpu %7ss %8s MB/s %10s entries/s\n' "$1" "$2" "$3" \
    "$(echo "scale=1; $mb / $3" | bc)" "$(echo "$count / $3" | bc)"
}
read -r pt_wall pt_cpu <<<"$(measure pt-query-digest "$log")"
report "pt-query-digest" "$pt_wall" "$pt_cpu"
read -r wall cpu <<<"$(measure "$build/tools/bm-digest/bm-digest" --slow-log "$log")"
report "bm-digest --slow-log" "$wall" "$cpu"
echo "  ratio to pt-query-digest: cpu $(echo "scale=1; $pt_cpu / $cpu" | bc)x, wall $(echo "scale=1; $pt_wall / $wall" | bc)x"

# Counts per query.
"$build/tools/bm-digest/bm-digest" --slow-log "$log" --json --top 1000000 |
  python3 -c 'import json,sys; print("\n".join(str(q["count"]) for q in json.load(sys.stdin)["queries"]))' |
  sort -n >"$work/bm.counts"
pt-query-digest --output json --limit 100% "$log" |
  python3 -c 'import json,sys; print("\n".join(str(c["metrics"]["Query_time"]["cnt"]) if "cnt" in c["metrics"]["Query_time"] else str(c["query_count"]) for c in json.load(sys.stdin)["classes"]))' |
  sort -n >"$work/pt.counts"
if cmp -s "$work/bm.counts" "$work/pt.counts"; then
  echo "counts per query: equal ($(wc -l <"$work/bm.counts") queries, $(paste -sd+ "$work/bm.counts" | bc) entries)"
else
  echo "counts per query differ (bm-digest left, pt-query-digest right):"
  diff -y "$work/bm.counts" "$work/pt.counts" | head -40
fi

# Following a live log.
"$build/bench/slowlog_follow" "$log" "$rate" 20
