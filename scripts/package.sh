#!/usr/bin/env bash
# Builds the Debian package from the tree: a release build of the three programs and their man
# pages, packaged by CPack. Prints the path of the .deb on its last line.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build="$root/build/package"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBM_BENCH=OFF >/dev/null
ninja -C "$build" bm-mysql-metrics bm-sink bm-digest man-pages >&2
rm -f "$build"/bm-mysql-metrics_*.deb
(cd "$build" && cpack -G DEB >&2)
ls "$build"/bm-mysql-metrics_*.deb
