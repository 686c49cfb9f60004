#!/usr/bin/env bash
# Sets up the machine, builds the agent and the local sink, and runs the agent's main job: the
# agent starts against a private MariaDB server and sends its metrics to the sink, which prints
# every observation it receives. After BM_DEMO_SECONDS (default 15) the agent is stopped with
# SIGTERM, the way a service manager stops it, and everything started here is stopped by PID.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBM_BENCH=OFF >/dev/null
ninja -C "$build" bm-mysql-metrics bm-sink

work=$(mktemp -d /tmp/bm-demo-XXXXXX)
sink_pid=
cleanup() {
  [[ -n "$sink_pid" ]] && kill "$sink_pid" 2>/dev/null && wait "$sink_pid" 2>/dev/null
  "$root/scripts/private-mariadb.sh" stop "$work/db" || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "demo: starting a private MariaDB server"
"$root/scripts/private-mariadb.sh" start "$work/db"
. "$work/db/env"
echo "demo: MariaDB on 127.0.0.1:$PORT (socket $SOCKET)"

"$build/tools/bm-sink/bm-sink" --unix "$work/aggregator.sock" --print --pid-file "$work/sink.pid" &
sink_pid=$!
for _ in $(seq 1 100); do [[ -s "$work/sink.pid" ]] && break; sleep 0.05; done

echo "demo: running bm-mysql-metrics for ${BM_DEMO_SECONDS:-15}s"
"$build/bm-mysql-metrics/bm-mysql-metrics" --host-id=1 --api-token=demo --fetch-config=false \
  --log-type=stderr --lock-dir="$work/lock" --aggr-uri="$work/aggregator.sock" &
agent_pid=$!
sleep "${BM_DEMO_SECONDS:-15}"
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
echo "demo: bm-mysql-metrics exited with status $status"
exit "$status"
