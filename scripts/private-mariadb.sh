#!/usr/bin/env bash
# A private MariaDB server for tests and the demo: its own data directory, socket and loopback
# port, performance_schema on, and a monitoring-capable account with a random password.
#
#   private-mariadb.sh start DIR   initialises DIR (if new), starts the server, waits until it
#                                  answers and writes DIR/env (PORT, SOCKET, USER, PASSWORD, PID;
#                                  CA too when TLS is on). Starting an existing DIR again keeps
#                                  its data, port, password and TLS set-up.
#   private-mariadb.sh stop DIR    stops the server by its PID and waits for it to exit
#   private-mariadb.sh replicate DIR PRIMARY_DIR
#                                  makes the running server of DIR a GTID replica of the running
#                                  server of PRIMARY_DIR (over loopback, with PRIMARY_DIR's
#                                  account) and waits until both replication threads run
#
# With PRIVATE_MARIADB_TLS=1 a first start also makes a test CA and a server certificate for
# 127.0.0.1 and localhost in DIR/tls and serves TLS with them (CA= in DIR/env names the CA file).
# With PRIVATE_MARIADB_SERVER_ID=N a first start gives the server that server_id and a binary
# log, as a replication primary or replica needs; DIR/replication keeps those options for
# later starts. The account set-up is never written to the binary log, so a replica keeps its
# own password.
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR | replicate DIR PRIMARY_DIR" >&2; exit 2; }
(($# == 2)) || { (($# == 3)) && [[ $1 == replicate ]]; } || usage
action=$1
dir=$(mkdir -p "$2" && cd "$2" && pwd)
pidfile="$dir/mariadbd.pid"
socket="$dir/mariadbd.sock"

tlsdir="$dir/tls"

# make_tls_files writes a CA and a server certificate signed by it, valid for two days.
make_tls_files() {
  mkdir -p "$tlsdir"
  (
    cd "$tlsdir"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=bm-test-ca \
      -keyout ca-key.pem -out ca.pem
    openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server-key.pem -out server.csr
    printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 2 \
      -extfile server.ext -out server-cert.pem
  ) >"$dir/tls.log" 2>&1 || { cat "$dir/tls.log" >&2; exit 1; }
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

start() {
  local user
  user=$(id -un)
  # Each server has a temporary directory of its own: a server starting removes every "#sql"
  # file of its temporary directory, which would take the temporary tables of the others.
  mkdir -p "$dir/tmp"
  if [[ ! -d "$dir/data/mysql" ]]; then
    mariadb-install-db --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --user="$user" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1 ||
      { cat "$dir/install.log" >&2; exit 1; }
  fi
  if [[ "${PRIVATE_MARIADB_TLS:-0}" == 1 && ! -f "$tlsdir/server-cert.pem" ]]; then
    make_tls_files
  fi
  local tls_options=()
  if [[ -f "$tlsdir/server-cert.pem" ]]; then
    tls_options=(--ssl-ca="$tlsdir/ca.pem" --ssl-cert="$tlsdir/server-cert.pem"
      --ssl-key="$tlsdir/server-key.pem")
  fi
  local replication_options=()
  if [[ -n "${PRIVATE_MARIADB_SERVER_ID:-}" && ! -f "$dir/replication" ]]; then
    printf '%s\n' --server-id="$PRIVATE_MARIADB_SERVER_ID" --log-bin="$dir/data/binlog" --relay-log="$dir/data/relay" \
      --log-slave-updates --binlog-format=ROW >"$dir/replication"
  fi
  if [[ -f "$dir/replication" ]]; then
    mapfile -t replication_options <"$dir/replication"
  else
    replication_options=(--skip-log-bin)
  fi
  local port
  port=$(sed -n 's/^PORT=//p' "$dir/env" 2>/dev/null || true)
  [[ -n "$port" ]] || port=$(free_port)
  mariadbd --no-defaults --datadir="$dir/data" --tmpdir="$dir/tmp" --user="$user" --socket="$socket" \
    --port="$port" --bind-address=127.0.0.1 --pid-file="$pidfile" --log-error="$dir/error.log" \
    --performance-schema=ON --skip-name-resolve "${replication_options[@]}" \
    --innodb-buffer-pool-size=32M --innodb-log-file-size=16M --max-connections=200 \
    "${tls_options[@]}" </dev/null >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 1 300); do
    if mariadb-admin --no-defaults --socket="$socket" --user=root ping >/dev/null 2>&1; then
      break
    fi
    kill -0 "$pid" 2>/dev/null || { echo "mariadbd exited; see $dir/error.log" >&2; tail -20 "$dir/error.log" >&2; exit 1; }
    sleep 0.1
  done
  local password
  password=$(sed -n 's/^PASSWORD=//p' "$dir/env" 2>/dev/null || true)
  [[ -n "$password" ]] || password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  mariadb --no-defaults --socket="$socket" --user=root <<SQL
SET SESSION sql_log_bin = 0;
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
  if [[ -f "$tlsdir/ca.pem" ]]; then echo "CA=$tlsdir/ca.pem" >>"$dir/env"; fi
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

# replica_threads prints "IO SQL" of the default replication connection, e.g. "Yes Yes".
replica_threads() {
  mariadb --no-defaults --socket="$socket" --user=root -e 'SHOW SLAVE STATUS\G' |
    awk '$1 == "Slave_IO_Running:" {io = $2} $1 == "Slave_SQL_Running:" {sql = $2} END {print io, sql}'
}

replicate() {
  local primary_env="$1/env" port user password
  port=$(sed -n 's/^PORT=//p' "$primary_env")
  user=$(sed -n 's/^USER=//p' "$primary_env")
  password=$(sed -n 's/^PASSWORD=//p' "$primary_env")
  [[ -n "$port" && -n "$user" ]] || { echo "no running primary in $1" >&2; exit 1; }
  mariadb --no-defaults --socket="$socket" --user=root <<SQL
STOP SLAVE;
CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=$port, MASTER_USER='$user',
  MASTER_PASSWORD='$password', MASTER_USE_GTID=slave_pos, MASTER_CONNECT_RETRY=1;
START SLAVE;
SQL
  for _ in $(seq 1 300); do
    [[ "$(replica_threads)" == "Yes Yes" ]] && return 0
    sleep 0.1
  done
  echo "replication did not start; see $dir/error.log" >&2
  mariadb --no-defaults --socket="$socket" --user=root -e 'SHOW SLAVE STATUS\G' >&2
  exit 1
}

case "$action" in
  start) start ;;
  stop) stop ;;
  replicate) replicate "$(cd "$3" && pwd)" ;;
  *) usage ;;
esac
