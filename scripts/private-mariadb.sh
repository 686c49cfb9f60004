#!/usr/bin/env bash
# A private MariaDB server for tests and the demo: its own data directory, socket and loopback
# port, performance_schema on, and a monitoring-capable account with a random password.
#
#   private-mariadb.sh start DIR   initialises DIR (if new), starts the server, waits until it
#                                  answers and writes DIR/env (PORT, SOCKET, USER, PASSWORD, PID)
#   private-mariadb.sh stop DIR    stops the server by its PID and waits for it to exit
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
(($# == 2)) || usage
action=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
pidfile="$dir/mariadbd.pid"
socket="$dir/mariadbd.sock"

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

start() {
  local user
  user=$(id -un)
  if [[ ! -d "$dir/data/mysql" ]]; then
    mariadb-install-db --no-defaults --datadir="$dir/data" --user="$user" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
      { cat "$dir/install.log" >&2; exit 1; }
  fi
  local port
  port=$(free_port)
  mariadbd --no-defaults --datadir="$dir/data" --user="$user" --socket="$socket" \
    --port="$port" --bind-address=127.0.0.1 --pid-file="$pidfile" --log-error="$dir/error.log" \
    --performance-schema=ON --skip-log-bin --skip-name-resolve \
    --innodb-buffer-pool-size=32M --innodb-log-file-size=16M --max-connections=200 \
    </dev/null >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 1 300); do
    if mariadb-admin --no-defaults --socket="$socket" --user=root ping >/dev/null 2>&1; then
      break
    fi
    kill -0 "$pid" 2>/dev/null || { echo "mariadbd exited; see $dir/error.log" >&2; tail -20 "$dir/error.log" >&2; exit 1; }
    sleep 0.1
  done
  local password
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  mariadb --no-defaults --socket="$socket" --user=root <<SQL
CREATE USER IF NOT EXISTS 'bm'@'127.0.0.1' IDENTIFIED BY '$password';
CREATE USER IF NOT EXISTS 'bm'@'localhost' IDENTIFIED BY '$password';
ALTER USER 'bm'@'127.0.0.1' IDENTIFIED BY '$password';
ALTER USER 'bm'@'localhost' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON *.* TO 'bm'@'127.0.0.1' WITH GRANT OPTION;
GRANT ALL PRIVILEGES ON *.* TO 'bm'@'localhost' WITH GRANT OPTION;
SQL
  umask 077
  cat >"$dir/env" <<ENV
PORT=$port
SOCKET=$socket
USER=bm
PASSWORD=$password
PID=$pid
ENV
}

stop() {
  [[ -f "$pidfile" ]] || exit 0
  local pid
  pid=$(cat "$pidfile")
  kill -TERM "$pid" 2>/dev/null || exit 0
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || exit 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

case "$action" in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
