#!/usr/bin/env bash
# Sets up the machine, builds the agent and the local sink, and runs the agent's main job on
# this machine: a private MariaDB server with generated traffic, the sink standing in for both
# the aggregator and the monitoring service, and the agent watching the server every second.
# The sink shows a live view: observations per second, a few key metrics and each event as it
# arrives; it also serves a live web page with plots and the Prometheus metrics, at the address
# the demo prints. Half-way through, the demo changes a server variable so that a configuration event
# shows up. Ctrl-C (or BM_DEMO_SECONDS, when set) stops everything cleanly, by PID.
#
# usage: scripts/demo.sh [--slow-log]
#   --slow-log  the agent takes its query metrics from the server's slow query log (every
#               statement logged: long_query_time 0) instead of the performance schema
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
slow_log=0
case "${1:-}" in
  --slow-log) slow_log=1 ;;
  "") ;;
  *) echo "usage: $0 [--slow-log]" >&2; exit 2 ;;
esac
"$root/scripts/setup.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBM_BENCH=OFF >/dev/null
ninja -C "$build" bm-mysql-metrics bm-sink

work=$(mktemp -d /tmp/bm-demo-XXXXXX)
sink_pid= agent_pid= load_pid= change_pid=
stop() {
  # The agent first, the way a service manager stops it, so that its last events still arrive.
  if [[ -n "$agent_pid" ]]; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null && echo "demo: agent stopped cleanly" || echo "demo: agent exited with status $?"
  fi
  for pid in $change_pid $load_pid $sink_pid; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  "$root/scripts/private-mariadb.sh" stop "$work/db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 0' INT TERM

echo "demo: starting a private MariaDB server"
"$root/scripts/private-mariadb.sh" start "$work/db" >/dev/null
. "$work/db/env"
echo "demo: MariaDB on 127.0.0.1:$PORT"
printf '{"host":"127.0.0.1","port":"%s","user":"%s","pass":"%s"}\n' "$PORT" "$USER" "$PASSWORD" >"$work/creds.json"
chmod 600 "$work/creds.json"

# Query metrics and samples come from the performance schema's digest table and statement
# history, or from the slow log. Before the load connects: a session keeps the long_query_time it
# started with.
query_source=(--enable-perf-schema=true)
mariadb --no-defaults --socket="$SOCKET" --user=root -e "UPDATE performance_schema.setup_consumers SET enabled='YES'
  WHERE name IN ('events_statements_current', 'events_statements_history_long')"
if ((slow_log)); then
  mariadb --no-defaults --socket="$SOCKET" --user=root -e "SET GLOBAL slow_query_log_file = '$work/db/slow.log';
    SET GLOBAL long_query_time = 0; SET GLOBAL log_output = 'FILE'; SET GLOBAL slow_query_log = 1"
  query_source=(--slow-log-source=local)
  echo "demo: query metrics from the slow log $work/db/slow.log"
fi

# Traffic: a small read-write workload at a modest rate, as plain statements (the server's digest
# table does not count executions of prepared statements).
mariadb --no-defaults --socket="$SOCKET" --user=root -e 'CREATE DATABASE IF NOT EXISTS demo'
sb=(sysbench oltp_read_write --db-driver=mysql --mysql-host=127.0.0.1 --mysql-port="$PORT"
    --mysql-user="$USER" --mysql-password="$PASSWORD" --mysql-db=demo --tables=2 --table-size=2000
    --threads=2 --rate=50 --time=0 --report-interval=0 --db-ps-mode=disable)
"${sb[@]}" prepare >/dev/null
"${sb[@]}" run >/dev/null 2>&1 &
load_pid=$!

token=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
metrics=mysql.status.questions,mysql.status.com_select,mysql.status.com_commit,mysql.status.threads_connected,mysql.status.threads_running,mysql.status.innodb_buffer_pool_pages_dirty
metrics+=,host.totals.queries.tput
"$build/tools/bm-sink/bm-sink" --unix "$work/aggregator.sock" --http 0 --token "$token" \
  --live "$metrics" --pid-file "$work/sink.pid" 2>"$work/sink.log" &
sink_pid=$!
for _ in $(seq 1 100); do [[ -s "$work/sink.pid" ]] && break; sleep 0.05; done
api_port=$(sed -n 's/.*listening on http 127.0.0.1:\([0-9]*\).*/\1/p' "$work/sink.log")

echo "demo: the live page is http://127.0.0.1:$api_port/ and the Prometheus metrics http://127.0.0.1:$api_port/metrics"
echo "demo: bm-mysql-metrics watching the server; the agent's log is $work/agent.log; Ctrl-C stops"
# The log goes to stderr; the log directory still holds the fault files the agent watches for.
mkdir -p "$work/log"
BM_API_TOKEN="$token" "$build/bm-mysql-metrics/bm-mysql-metrics" --host-id=1 \
  --api-uri="http://127.0.0.1:$api_port" --credentials-file="$work/creds.json" "${query_source[@]}" \
  --log-type=stderr --log-dir="$work/log" --lock-dir="$work/lock" --run-dir="$work" \
  --aggr-uri="$work/aggregator.sock" 2>"$work/agent.log" &
agent_pid=$!

# A configuration change for the variables collector to notice (it reads every 15 seconds).
( sleep 20 && mariadb --no-defaults --socket="$SOCKET" --user=root -e 'SET GLOBAL max_connections = 300' ) &
change_pid=$!
if [[ -n "${BM_DEMO_SECONDS:-}" ]]; then sleep "$BM_DEMO_SECONDS"; else wait "$agent_pid"; fi
