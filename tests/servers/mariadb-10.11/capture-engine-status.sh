#!/usr/bin/env bash
# Captures the engine-status-*.txt texts of this folder (SHOW ENGINE INNODB STATUS, the status
# column only) from a private MariaDB in the states the file names say. Needs
# scripts/private-mariadb.sh's packages and sysbench.
#
# usage: capture-engine-status.sh   (writes beside itself; the server runs in a temporary directory)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
dir=$(mktemp -d)
"$root/scripts/private-mariadb.sh" start "$dir" >/dev/null
source "$dir/env"
trap '"$root/scripts/private-mariadb.sh" stop "$dir" >/dev/null; rm -rf "$dir"' EXIT
sql() { mariadb --protocol=tcp -h127.0.0.1 -P"$PORT" -u"$USER" -p"$PASSWORD" "$@"; }
status() { sql -N -B --raw -e 'SHOW ENGINE INNODB STATUS' | sed '1s/^InnoDB\t\t//' >"$here/engine-status-$1.txt"; }
pids=()
background() { "$@" & pids+=($!); }
finish() { for pid in "${pids[@]}"; do wait "$pid" || true; done; pids=(); }

sql -e 'CREATE DATABASE IF NOT EXISTS cap; CREATE TABLE cap.t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB;
  INSERT INTO cap.t VALUES (1,0),(2,0);
  CREATE TABLE cap.parent (id INT PRIMARY KEY) ENGINE=InnoDB;
  CREATE TABLE cap.child (id INT PRIMARY KEY, p INT, FOREIGN KEY (p) REFERENCES cap.parent(id)) ENGINE=InnoDB;'
status idle

# Under load: sysbench's read-write mix with 8 threads.
sb=(sysbench oltp_read_write --db-driver=mysql --mysql-host=127.0.0.1 --mysql-port="$PORT" --mysql-user="$USER"
  --mysql-password="$PASSWORD" --mysql-db=cap --tables=4 --table-size=20000 --threads=8)
"${sb[@]}" prepare >/dev/null
background "${sb[@]}" --time=8 run >/dev/null
sleep 5
status load
finish

# A deadlock: two sessions lock rows 1 and 2 in opposite order.
background sql -e 'BEGIN; UPDATE cap.t SET v=v+1 WHERE id=1; DO SLEEP(1); UPDATE cap.t SET v=v+1 WHERE id=2; COMMIT;'
background sql -e 'BEGIN; UPDATE cap.t SET v=v+1 WHERE id=2; DO SLEEP(1); UPDATE cap.t SET v=v+1 WHERE id=1; COMMIT;'
finish
status deadlock

# A foreign-key error: a child row without its parent.
sql -e 'INSERT INTO cap.child VALUES (1, 42)' 2>/dev/null || true
status foreign-key

# Long transactions: one idle with a lock held, one waiting for that lock.
background sql -e 'BEGIN; UPDATE cap.t SET v=v+1 WHERE id=1; DO SLEEP(12); COMMIT;'
sleep 1
background sql -e 'BEGIN; SELECT * FROM cap.t FOR UPDATE INTO @a, @b; DO SLEEP(1); COMMIT;'
sleep 8
status long-transactions
finish
