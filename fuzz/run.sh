#!/usr/bin/env bash
# Builds the libFuzzer programs (fuzz/CMakeLists.txt) in a clang tree of the project and runs each
# for its share of a bounded time on its seed corpus (fuzz/corpus/<name>). A crash leaves its
# input as crash-* in the work directory and fails.
#
# usage: fuzz/run.sh [SECONDS]   (default 60, shared by all programs)
# FUZZ_BUILD: the clang tree to build them in (default build/fuzzers, configured when new);
# FUZZ_WORK: the work directory (default a new temporary one).
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
work=${FUZZ_WORK:-$(mktemp -d)}
tree=${FUZZ_BUILD:-$root/build/fuzzers}

if [[ ! -f $tree/CMakeCache.txt ]]; then
  # clang 16 implements the conditionally trivial special members that libstdc++ 12 guards
  # <expected> with, but still reports the older __cpp_concepts value, so the guard's value is
  # given on the command line.
  CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$tree" -G Ninja -DBM_BENCH=OFF \
    "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined" >/dev/null
fi
ninja -C "$tree" fuzzers

sources=("$root"/fuzz/*_fuzz.cpp)
share=$((seconds / ${#sources[@]}))
for source in "${sources[@]}"; do
  name=$(basename "$source" _fuzz.cpp)
  # Findings go to a scratch corpus so the seeds stay as committed.
  mkdir -p "$work/corpus/$name"
  (cd "$work" && "$tree/fuzz/${name}_fuzz" -max_total_time="$share" -max_len=4096 -timeout=10 \
    -print_final_stats=1 "corpus/$name" "$root/fuzz/corpus/$name")
done
echo "fuzz: no crash in ${seconds}s (work directory $work)"
