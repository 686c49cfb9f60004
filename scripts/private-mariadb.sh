#!/usr/bin/env bash
# A private MariaDB server for tests and the demo: its own data directory, socket and loopback
# port, performance_schema on, and a monitoring-capable account with a random password.
#
#   private-mariadb.sh start DIR   initialises DIR (if new), starts the server, waits until it
#                                  answers and writes DIR/env (PORT, SOCKET, USER, PASSWORD, PID;
#                                  CA too when TLS is on). Starting an existing DIR again keeps
#                                  its data, port, password and TLS set-up.
#   private-mariadb.sh stop DIR    stops the server by its PID and waits for it to exit
#
# With PRIVATE_MARIADB_TLS=1 a first start also makes a test CA and a server certificate for
# 127.0.0.1 and localhost in DIR/tls and serves TLS with them (CA= in DIR/env names the CA file).
set -euo pipefail

usage() { echo "usage: $0 start|stop DIR" >&2; exit 2; }
(($# == 2)) || usage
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
  if [[ ! -d "$dir/data/mysql" ]]; then
    mariadb-install-db --no-defaults --datadir="$dir/data" --user="$user" \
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
  local port
  port=$(sed -n 's/^PORT=//p' "$dir/env" 2>/dev/null || true)
  [[ -n "$port" ]] || port=$(free_port)
  mariadbd --no-defaults --datadir="$dir/data" --user="$user" --socket="$socket" \
    --port="$port" --bind-address=127.0.0.1 --pid-file="$pidfile" --log-error="$dir/error.log" \
    --performance-schema=ON --skip-log-bin --skip-name-resolve \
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

case "$action" in
  start) start ;;
  stop) stop ;;
  *) usage ;;
esac
