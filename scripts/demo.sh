#!/usr/bin/env bash
# Sets up the machine, builds the agent and runs its main job. Until the agent can connect to a
# database it prints its usage.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBM_BENCH=OFF >/dev/null
ninja -C "$build" bm-mysql-metrics
"$build/bm-mysql-metrics/bm-mysql-metrics" --help
