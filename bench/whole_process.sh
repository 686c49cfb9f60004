#!/usr/bin/env bash
# Whole-process benchmark: bm-mysql-metrics next to Debian's prometheus-mysqld-exporter,
# watching the same private MariaDB server.
#
#   bench/whole_process.sh [SECONDS]     (default 70; BM_BENCH_KEEP=1 keeps the work directory)
#
# 1. Under load: a rate-limited sysbench oltp_read_write (2 threads, small tables) runs while the
#    agent (sending to bm-sink, which stands in for the aggregator and the service API) and the
#    exporter (scraped once a second with curl) run side by side for SECONDS. Per process: CPU
#    seconds (utime+stime), peak RSS (VmHWM), RSS at 60 s and at the end. Next to them, the floor:
#    library_floor, which loads the agent's shared libraries and uses each once (one HTTP
#    request, one SHOW GLOBAL STATUS), the least any agent built on them can take.
# 2. Idle server: the server's own CPU over SECONDS with nothing attached (baseline), then with
#    only the agent, then with only the exporter; the difference to the baseline is what the
#    server spends serving each tool.
# 3. Digest table: 5,000 distinct statement digests fill the server's digest table and a client
#    re-runs 100 of them at random each second. Over DIGEST_SECONDS (environment
#    BM_DIGEST_SECONDS, default 30) each of these runs alone: nothing (baseline), the agent
#    without and with query metrics from the digest table, and the exporter with only its
#    perf_schema.eventsstatements collector (limit 5000, so that it reports every digest as the
#    agent does) scraped once a second. Per run: the tool's CPU and the server's net CPU, in
#    milliseconds per second; the agent's digest reading is the difference of its two runs.
#
# Everything listens on loopback only and is stopped by its PID on exit. The Release build in
# build/rel is configured and brought up to date first.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-70}
[[ "$seconds" =~ ^[1-9][0-9]*$ ]] || { echo "usage: $0 [SECONDS]" >&2; exit 2; }
digest_seconds=${BM_DIGEST_SECONDS:-30}
[[ "$digest_seconds" =~ ^[1-9][0-9]*$ ]] || { echo "BM_DIGEST_SECONDS must be a positive number" >&2; exit 2; }
rss_probe=60  # seconds after start at which RSS is sampled; skipped for shorter runs

build="$root/build/rel"
agent_bin="$build/bm-mysql-metrics/bm-mysql-metrics"
sink_bin="$build/tools/bm-sink/bm-sink"
floor_bin="$build/bench/library_floor"

log() { printf 'whole_process: %s\n' "$*" >&2; }

for tool in sysbench prometheus-mysqld-exporter curl mariadbd shuf; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/setup.sh" >&2; exit 1; }
done
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBM_BENCH=ON >/dev/null
fi
ninja -j1 -C "$build" bm-mysql-metrics bm-sink library_floor >/dev/null

work=$(mktemp -d /tmp/bm-whole-XXXXXX)
chmod 700 "$work"
pids=()  # every background process started here, stopped by PID on exit

# stop_pid sends TERM to one process started here and waits up to 10 s before KILL.
stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

cleanup() {
  local status=$?
  for pid in "${pids[@]}"; do stop_pid "$pid"; done
  "$root/scripts/private-mariadb.sh" stop "$work/db" || true
  if [[ "${BM_BENCH_KEEP:-0}" == 1 || $status -ne 0 ]]; then
    log "work directory kept: $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

hz=$(getconf CLK_TCK)
# cpu_ticks: utime + stime of a process, in clock ticks (fields 14 and 15 of its stat; the
# command name in parentheses may hold blanks, so count from the last ")").
cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }
# status_kb: a "Vm..." line of a process's status, in kB.
status_kb() { awk -v key="$2:" '$1 == key {print $2}' "/proc/$1/status"; }
# private_kb: the memory of a process no other process shares (its private pages, from
# smaps_rollup): what it really costs the host, whatever shared libraries it maps.
private_kb() { awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$1/smaps_rollup"; }
# pss_kb: the proportional set size of a process (its private pages plus its share of the shared
# ones); above the floor's, it is what the process adds to the host.
pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
# keep_smaps NAME PID: with BM_BENCH_KEEP=1, the process's mappings as they stand, kept in
# $work/smaps-NAME.txt for a breakdown of its memory.
keep_smaps() {
  if [[ "${BM_BENCH_KEEP:-0}" == 1 ]]; then cp "/proc/$2/smaps" "$work/smaps-$1.txt"; fi
}
# agent_parts PID: the agent's PSS in three parts, in MiB: its own binary's mappings (machine
# code, read-only and relocated data), the heap, and the other anonymous mappings (thread
# stacks among them), as "BINARY / HEAP / ANON".
agent_parts() {
  awk -v bin="$agent_bin" '/^[0-9a-f]+-[0-9a-f]+ / {
      part = $6 == bin ? "binary" : $6 == "[heap]" ? "heap" : ($6 == "" || $6 == "[stack]") ? "anon" : ""; next }
    /^Pss:/ && part != "" {kb[part] += $2}
    END {printf "%.1f / %.1f / %.1f", kb["binary"] / 1024, kb["heap"] / 1024, kb["anon"] / 1024}' "/proc/$1/smaps"
}
above_floor() { kb_to_mib $(($1 - pss_floor)); }
ticks_to_s() { awk -v t="$1" -v hz="$hz" 'BEGIN {printf "%.2f", t / hz}'; }
count_lines() { if [[ -f "$1" ]]; then wc -l <"$1"; else echo 0; fi; }
kb_to_mib() { [[ -n "$1" ]] && awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}' || echo "-"; }

# --- the server and its load ---------------------------------------------------------------
log "starting a private MariaDB server"
"$root/scripts/private-mariadb.sh" start "$work/db"
envval() { sed -n "s/^$1=//p" "$work/db/env"; }
db_port=$(envval PORT)
db_socket=$(envval SOCKET)
db_user=$(envval USER)
db_password=$(envval PASSWORD)
mysqld_pid=$(envval PID)
[[ $(cat "/proc/$mysqld_pid/comm") == mariadbd ]] || { echo "PID $mysqld_pid is not the server" >&2; exit 1; }

# Secrets go into files only this user can read, never onto a command line.
umask 077
printf '{"host":"127.0.0.1","port":"%s","user":"%s","pass":"%s"}\n' \
  "$db_port" "$db_user" "$db_password" >"$work/credentials.json"
printf '[client]\nuser=%s\npassword=%s\nhost=127.0.0.1\nport=%s\n' \
  "$db_user" "$db_password" "$db_port" >"$work/exporter.cnf"
printf 'db-driver=mysql\nmysql-socket=%s\nmysql-user=%s\nmysql-password=%s\nmysql-db=sbtest\n' \
  "$db_socket" "$db_user" "$db_password" >"$work/sysbench.cfg"
umask 022

sb_tables=4 sb_rows=10000 sb_threads=2 sb_rate=20
sysbench_args=(--config-file="$work/sysbench.cfg" --tables=$sb_tables --table-size=$sb_rows)
log "preparing sysbench tables ($sb_tables x $sb_rows rows)"
mariadb --no-defaults --socket="$db_socket" --user=root -e 'CREATE DATABASE IF NOT EXISTS sbtest'
sysbench oltp_read_write "${sysbench_args[@]}" prepare >"$work/sysbench-prepare.log" 2>&1 ||
  { cat "$work/sysbench-prepare.log" >&2; exit 1; }

# --- the two tools -------------------------------------------------------------------------
token=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
"$sink_bin" --unix "$work/aggr.sock" --http 0 --token "$token" --pid-file "$work/sink.pid" \
  2>"$work/sink.err" &
sink_pid=$!
pids+=("$sink_pid")
for _ in $(seq 1 100); do [[ -s "$work/sink.pid" ]] && break; sleep 0.05; done
api_port=$(sed -n 's/.*listening on http 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$work/sink.err")
[[ -n "$api_port" ]] || { cat "$work/sink.err" >&2; exit 1; }

# start_agent NAME [OPTION...] starts the agent with its log in $work/agent-NAME.log and sets
# agent_pid.
start_agent() {
  BM_API_TOKEN="$token" "$agent_bin" --host-id=1 --api-uri="http://127.0.0.1:$api_port" \
    --fetch-config=false --log-type=stderr --lock-dir="$work/lock" --run-dir="$work/run" \
    --aggr-uri="$work/aggr.sock" --credentials-file="$work/credentials.json" "${@:2}" \
    2>"$work/agent-$1.log" &
  agent_pid=$!
  pids+=("$agent_pid")
}

# start_exporter NAME [COLLECTOR-OPTION...] starts the exporter, by default with the collectors
# the agent also reads, and a scraper that fetches its metrics once a second; sets exporter_pid
# and scraper_pid.
exporter_port=$(free_port)
server_collectors=(--collect.global_status --collect.global_variables --collect.slave_status
  --collect.info_schema.innodb_metrics
  --no-collect.info_schema.innodb_cmp --no-collect.info_schema.innodb_cmpmem
  --no-collect.info_schema.query_response_time --no-collect.info_schema.tables)
start_exporter() {
  local collectors=("${@:2}")
  ((${#collectors[@]})) || collectors=("${server_collectors[@]}")
  prometheus-mysqld-exporter --config.my-cnf="$work/exporter.cnf" \
    --web.listen-address="127.0.0.1:$exporter_port" "${collectors[@]}" \
    >"$work/exporter-$1.log" 2>&1 &
  exporter_pid=$!
  pids+=("$exporter_pid")
  (
    while :; do
      if curl -sf -o "$work/scrape.tmp" "http://127.0.0.1:$exporter_port/metrics"; then
        echo ok >>"$work/scrapes-$1"
        mv "$work/scrape.tmp" "$work/scrape-$1.txt"
      fi
      sleep 1
    done
  ) &
  scraper_pid=$!
  pids+=("$scraper_pid")
}

# forget drops processes that have ended from the exit list; stop_started stops them first.
forget() {
  local pid keep=()
  for pid in "${pids[@]}"; do [[ " $* " == *" $pid "* ]] || keep+=("$pid"); done
  pids=("${keep[@]}")
}
stop_started() {
  local pid
  for pid in "$@"; do stop_pid "$pid"; done
  forget "$@"
}

# --- the floor: the agent's libraries alone --------------------------------------------------
"$floor_bin" "$work/exporter.cnf" "http://127.0.0.1:$api_port/" >"$work/floor.out" 2>&1 &
floor_pid=$!
pids+=("$floor_pid")
for _ in $(seq 1 100); do grep -q '^ready$' "$work/floor.out" && break; sleep 0.05; done
grep -q '^ready$' "$work/floor.out" || { cat "$work/floor.out" >&2; exit 1; }
hwm_floor=$(status_kb "$floor_pid" VmHWM) private_floor=$(private_kb "$floor_pid") pss_floor=$(pss_kb "$floor_pid")
stop_started "$floor_pid"

# --- phase 1: both tools under load --------------------------------------------------------
log "phase 1: sysbench load ($sb_threads threads, $sb_rate tx/s) with both tools for ${seconds}s"
# Time-limited rather than stopped, so that it ends on its own and reports what it did.
sysbench oltp_read_write "${sysbench_args[@]}" --threads=$sb_threads --rate=$sb_rate \
  --time=$((seconds + 4)) run >"$work/sysbench-run.log" 2>&1 &
sysbench_pid=$!
pids+=("$sysbench_pid")
sleep 2  # let the load settle

start_agent load
start_exporter load
rss60_agent="" rss60_exporter=""
if ((seconds > rss_probe)); then
  sleep "$rss_probe"
  rss60_agent=$(status_kb "$agent_pid" VmRSS)
  rss60_exporter=$(status_kb "$exporter_pid" VmRSS)
  sleep $((seconds - rss_probe))
else
  sleep "$seconds"
fi
for p in "$agent_pid" "$exporter_pid"; do
  kill -0 "$p" 2>/dev/null || { echo "process $p ended early; see $work" >&2; exit 1; }
done
cpu_agent=$(cpu_ticks "$agent_pid") cpu_exporter=$(cpu_ticks "$exporter_pid")
hwm_agent=$(status_kb "$agent_pid" VmHWM) hwm_exporter=$(status_kb "$exporter_pid" VmHWM)
rss_agent=$(status_kb "$agent_pid" VmRSS) rss_exporter=$(status_kb "$exporter_pid" VmRSS)
private_agent=$(private_kb "$agent_pid") private_exporter=$(private_kb "$exporter_pid")
pss_agent=$(pss_kb "$agent_pid") pss_exporter=$(pss_kb "$exporter_pid") parts_load=$(agent_parts "$agent_pid")
keep_smaps agent-load "$agent_pid"
scrapes_load=$(count_lines "$work/scrapes-load")
exporter_series=$(awk '!/^#/ {n++} END {print n + 0}' "$work/scrape-load.txt" 2>/dev/null || echo 0)
stop_started "$agent_pid" "$exporter_pid" "$scraper_pid"
wait "$sysbench_pid" || { cat "$work/sysbench-run.log" >&2; exit 1; }
forget "$sysbench_pid"
sysbench_tps=$(sed -n 's/.*transactions: *[0-9]* *(\([0-9.]*\) per sec.*/\1/p' "$work/sysbench-run.log")

# --- phase 2: the server's CPU for each tool alone, idle server ----------------------------
# server_cpu_over runs nothing new; it measures the server's CPU ticks over `seconds`.
server_cpu_over() {
  local before
  before=$(cpu_ticks "$mysqld_pid")
  sleep "$seconds"
  echo $(($(cpu_ticks "$mysqld_pid") - before))
}
sleep 5  # let the server finish what the load left behind
log "phase 2: idle server, baseline for ${seconds}s"
server_base=$(server_cpu_over)
log "phase 2: idle server, agent alone for ${seconds}s"
start_agent idle
server_agent=$(server_cpu_over)
pss_idle=$(pss_kb "$agent_pid") parts_idle=$(agent_parts "$agent_pid")
keep_smaps agent-idle "$agent_pid"
stop_started "$agent_pid"
sleep 2
log "phase 2: idle server, exporter alone for ${seconds}s"
start_exporter idle
server_exporter=$(server_cpu_over)
scrapes_idle=$(count_lines "$work/scrapes-idle")
stop_started "$exporter_pid" "$scraper_pid"

# --- phase 3: the digest table with 5,000 distinct digests ---------------------------------
digests=${BM_DIGESTS:-5000} touched=100
[[ "$digests" =~ ^[1-9][0-9]*$ ]] || { echo "BM_DIGESTS must be a positive number" >&2; exit 2; }
log "phase 3: filling the digest table with $digests distinct digests"
root_sql() { mariadb --no-defaults --socket="$db_socket" --user=root "$@"; }
root_sql -e 'CREATE DATABASE IF NOT EXISTS bm_digests;
  CREATE TABLE IF NOT EXISTS bm_digests.t (id INT PRIMARY KEY); INSERT IGNORE INTO bm_digests.t VALUES (1);
  TRUNCATE performance_schema.events_statements_summary_by_digest'
# The aliases differ in letters only (the normaliser turns digits into "?"), so each statement is
# a query family of its own, for the agent as for the server.
awk -v n="$digests" 'BEGIN {
  for (i = 1; i <= n; i++) {
    alias = ""
    for (k = i; k > 0; k = int((k - 1) / 26)) alias = sprintf("%c", 97 + (k - 1) % 26) alias
    printf "SELECT id AS c_%s FROM bm_digests.t;\n", alias
  }
}' >"$work/digests.sql"
root_sql bm_digests <"$work/digests.sql" >/dev/null
digest_rows=$(root_sql -N -e 'SELECT COUNT(*) FROM performance_schema.events_statements_summary_by_digest')
(
  while :; do
    shuf -n "$touched" "$work/digests.sql" | root_sql bm_digests >/dev/null
    sleep 1
  done
) &
toucher_pid=$!
pids+=("$toucher_pid")
sleep 3

# window PID: the CPU ticks of PID (none: 0) and of the server over digest_seconds, in
# w_tool and w_server.
window() {
  local t0=0 s0
  [[ -n "$1" ]] && t0=$(cpu_ticks "$1")
  s0=$(cpu_ticks "$mysqld_pid")
  sleep "$digest_seconds"
  w_tool=0
  [[ -n "$1" ]] && w_tool=$(($(cpu_ticks "$1") - t0))
  w_server=$(($(cpu_ticks "$mysqld_pid") - s0))
}
# digest_run NAME: a window of the tool just started (after 5 s to finish starting up), saved as
# NAME_tool and NAME_server, and the tool's PSS at its end as NAME_pss (with the agent's parts
# as NAME_parts).
digest_run() {
  sleep 5
  window "$2"
  printf -v "${1}_tool" '%s' "$w_tool"
  printf -v "${1}_server" '%s' "$w_server"
  printf -v "${1}_pss" '%s' "$([[ -z "$2" ]] || pss_kb "$2")"
  [[ -z "$2" ]] || keep_smaps "$1" "$2"
  [[ "$1" == exporter || -z "$2" ]] || printf -v "${1}_parts" '%s' "$(agent_parts "$2")"
}
# statement_ms: the server time, in ms, of the statements of the agent's account so far, and of
# the statements the agent sends for its own work rather than to read metrics (text look-ups of
# the query ID provider and EXPLAINs).
statement_ms() {
  root_sql -N -e "SELECT ROUND(IFNULL(SUM(SUM_TIMER_WAIT), 0) / 1e9) FROM
      performance_schema.events_statements_summary_by_user_by_event_name WHERE USER = '$db_user';
    SELECT ROUND(IFNULL(SUM(SUM_TIMER_WAIT), 0) / 1e9), IFNULL(SUM(COUNT_STAR), 0) FROM
      performance_schema.events_statements_summary_by_digest
      WHERE DIGEST_TEXT LIKE 'SELECT %DIGEST_TEXT% FROM %summary_by_digest% WHERE %DIGEST% = ? LIMIT %'
        OR DIGEST_TEXT LIKE 'EXPLAIN %'" | tr '\n\t' '  '
}
log "phase 3: digest load, baseline for ${digest_seconds}s"
digest_run base ""
log "phase 3: digest load, agent without query metrics for ${digest_seconds}s"
start_agent digests-off
digest_run off "$agent_pid"
stop_started "$agent_pid"
log "phase 3: digest load, agent with digest-table query metrics for ${digest_seconds}s"
read -r own_all0 own_extra0 own_count0 <<<"$(statement_ms)"
start_agent digests-on --enable-perf-schema=true
digest_run on "$agent_pid"
stop_started "$agent_pid"
read -r own_all1 own_extra1 own_count1 <<<"$(statement_ms)"
log "phase 3: digest load, exporter (perf_schema.eventsstatements) for ${digest_seconds}s"
start_exporter digests --collect.perf_schema.eventsstatements --collect.perf_schema.eventsstatements.limit=$digests \
  --no-collect.global_status --no-collect.global_variables --no-collect.slave_status \
  --no-collect.info_schema.innodb_cmp --no-collect.info_schema.innodb_cmpmem \
  --no-collect.info_schema.query_response_time
digest_run exporter "$exporter_pid"
stop_started "$exporter_pid" "$scraper_pid"
stop_started "$toucher_pid"
exporter_digest_series=$(grep -c "^mysql_perf_schema_events_statements_total{" "$work/scrape-digests.txt" 2>/dev/null || true)
agent_warmup=$(grep -o "IdProvider warmup: .*" "$work/agent-digests-on.log" | head -1 || true)

stop_started "$sink_pid"
observations=$(sed -n 's/.*observations=\([0-9]*\).*/\1/p' "$work/sink.err" | tail -1)

# --- the table -----------------------------------------------------------------------------
net() { ticks_to_s $(($1 - server_base)); }
echo
echo "whole process, ${seconds}s per phase; load: sysbench oltp_read_write, $sb_threads threads, rate $sb_rate tx/s (${sysbench_tps:-?} tx/s done), $sb_tables x $sb_rows rows"
printf '%-26s %9s %9s %13s %12s %12s %12s %18s\n' "" "CPU s" "CPU %" "peak RSS MiB" "RSS@${rss_probe}s MiB" \
  "RSS end MiB" "private MiB" "server CPU s (net)"
row() {
  printf '%-26s %9s %9s %13s %12s %12s %12s %18s\n' "$1" "$(ticks_to_s "$2")" \
    "$(awk -v t="$2" -v hz="$hz" -v s="$seconds" 'BEGIN {printf "%.2f", 100 * t / hz / s}')" \
    "$(kb_to_mib "$3")" "$(kb_to_mib "$4")" "$(kb_to_mib "$5")" "$(kb_to_mib "$6")" "$(net "$7")"
}
row "bm-mysql-metrics" "$cpu_agent" "$hwm_agent" "$rss60_agent" "$rss_agent" "$private_agent" "$server_agent"
row "prometheus-mysqld-exporter" "$cpu_exporter" "$hwm_exporter" "$rss60_exporter" "$rss_exporter" "$private_exporter" \
  "$server_exporter"
printf '%-26s %9s %9s %13s %12s %12s %12s %18s\n' "libraries alone (floor)" - - "$(kb_to_mib "$hwm_floor")" - - \
  "$(kb_to_mib "$private_floor")" -
echo "server idle baseline: $(ticks_to_s "$server_base") CPU s over ${seconds}s"
echo "PSS MiB: bm-mysql-metrics $(kb_to_mib "$pss_agent") ($(above_floor "$pss_agent") above the floor)," \
  "prometheus-mysqld-exporter $(kb_to_mib "$pss_exporter"), floor $(kb_to_mib "$pss_floor");" \
  "agent on the idle server $(kb_to_mib "$pss_idle") ($(above_floor "$pss_idle") above the floor)"
echo
echo "digest table: $digest_rows rows ($digests distinct statements, $touched re-run each second), ${digest_seconds}s per run"
ms_per_s() { awk -v t="$1" -v hz="$hz" -v s="$digest_seconds" 'BEGIN {printf "%.1f", 1000 * t / hz / s}'; }
printf '%-52s %14s %22s\n' "" "CPU ms/s" "server CPU ms/s (net)"
drow() { printf '%-52s %14s %22s\n' "$1" "$(ms_per_s "$2")" "$(ms_per_s "$3")"; }
drow "bm-mysql-metrics, digest-table query metrics" "$on_tool" $((on_server - base_server))
drow "bm-mysql-metrics, without query metrics" "$off_tool" $((off_server - base_server))
drow "  the agent's digest reading (difference)" $((on_tool - off_tool)) $((on_server - off_server))
drow "prometheus-mysqld-exporter, eventsstatements only" "$exporter_tool" $((exporter_server - base_server))
echo "own memory at each run's end, PSS MiB above the floor ($(kb_to_mib "$pss_floor")): agent without query metrics" \
  "$(above_floor "$off_pss"), with digest-table query metrics $(above_floor "$on_pss"); exporter $(above_floor "$exporter_pss")"
echo "agent's PSS by part, MiB (its binary / heap / other anonymous, thread stacks included): under load $parts_load;" \
  "idle server $parts_idle; digest table without query metrics $off_parts, with $on_parts"
echo "agent with digest-table query metrics: its statements took $((own_all1 - own_all0)) ms of server time over the run," \
  "of which $((own_extra1 - own_extra0)) ms in $((own_count1 - own_count0)) query-text look-ups and EXPLAINs"
echo "agent: ${agent_warmup:-no warm-up logged}; exporter: $exporter_digest_series digest series in its last scrape"
echo "targets: the agent's digest reading at most half the exporter's server CPU and a quarter of its CPU"
echo "agent: ${observations:-?} observations delivered to the sink over both runs;" \
  "exporter: $scrapes_load + $scrapes_idle scrapes, $exporter_series series in the last one (scraper's curl CPU not counted)"
