#!/usr/bin/env bash
# Whole-process throughput of bm-digest against pt-fingerprint (Debian's percona-toolkit, used
# only as a speed reference) on the same statement file: one statement per line ending in ';',
# the mix of digest_bench. bm-digest runs with the agent's default length limit (2048) and with
# the largest one (-1), which reads whole statements as pt-fingerprint does.
#
# usage: bench/digest_compare.sh [BUILD_DIR] [STATEMENTS]
#   BUILD_DIR: a build with -DBM_BENCH=ON, best Release without sanitizers (default build/e-rel)
#   STATEMENTS: number of statements in the file (default 20000)
set -euo pipefail

build=${1:-build/e-rel}
count=${2:-20000}
command -v pt-fingerprint >/dev/null || { echo "pt-fingerprint not found (apt-get install percona-toolkit)" >&2; exit 1; }

file=$(mktemp)
trap 'rm -f "$file"' EXIT
"$build/bench/digest_bench" --write-statements="$file" "$count"
bytes=$(stat -c %s "$file")

# measure PROGRAM ARGS...: "wall cpu" seconds of one run (cpu = user + system), output
# discarded. Both count on a shared machine: cpu is the steadier figure.
measure() {
  local TIMEFORMAT='%R %U %S' t
  t=$( { time "$@" >/dev/null; } 2>&1 )
  read -r wall user sys <<<"$t"
  echo "$wall $(echo "$user + $sys" | bc)"
}

mb=$(echo "scale=1; $bytes / 1000000" | bc)
echo "statements: $count, $mb MB"
report() {  # report NAME WALL CPU
  printf '%-32s wall %6ss %7s MB/s   cpu %6ss %7s MB/s %8s statements/s\n' "$1" "$2" \
    "$(echo "scale=1; $mb / $2" | bc)" "$3" "$(echo "scale=1; $mb / $3" | bc)" \
    "$(echo "$count / $3" | bc)"
}
read -r pt_wall pt_cpu <<<"$(measure pt-fingerprint "$file")"
report "pt-fingerprint" "$pt_wall" "$pt_cpu"
for limit in 2048 -1; do
  read -r wall cpu <<<"$(measure "$build/tools/bm-digest/bm-digest" --max-digest-length=$limit "$file")"
  report "bm-digest --max-digest-length=$limit" "$wall" "$cpu"
  echo "  ratio to pt-fingerprint: wall $(echo "scale=1; $pt_wall / $wall" | bc)x, cpu $(echo "scale=1; $pt_cpu / $cpu" | bc)x"
done
