#!/usr/bin/env bash
# Builds the digest normaliser's libFuzzer target with clang and runs it for a bounded time on
# the seed corpus. A crash leaves its input as crash-* in the work directory and fails.
#
# usage: fuzz/run.sh [SECONDS]   (default 60)
set -euo pipefail

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
work=${FUZZ_WORK:-$(mktemp -d)}
cxx=${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++)}

"$cxx" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" $(pkg-config --cflags re2) \
  "$root/fuzz/digest_fuzz.cpp" "$root/zarn-core/digest/digest.cpp" \
  $(pkg-config --libs re2) -o "$work/digest_fuzz"

# Findings go to a scratch corpus so the seeds stay as committed.
mkdir -p "$work/corpus"
cd "$work"
./digest_fuzz -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  corpus "$root/fuzz/corpus/digest"
echo "fuzz: no crash in ${seconds}s (work directory $work)"
