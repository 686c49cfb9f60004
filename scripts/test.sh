#!/usr/bin/env bash
# Sets up the machine, builds the project with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test; then builds the task runtime's tests with ThreadSanitizer and runs them.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

# Cache hits across checkouts in different folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

asan="$root/build/asan"
cmake -S "$root" -B "$asan" -G Ninja -DBM_SANITIZE=address,undefined -DBM_BENCH=ON >/dev/null
ninja -C "$asan"
ctest --test-dir "$asan" --output-on-failure -j "$(nproc)"

tsan="$root/build/tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DBM_SANITIZE=thread -DBM_BENCH=OFF \
  -DBM_TESTS_ONLY=zarn_core >/dev/null
ninja -C "$tsan" zarn_core_tests
ctest --test-dir "$tsan" --output-on-failure -R '^zarn_core$'

# A bounded run of the fuzzers (clang's libFuzzer, ASan and UBSan) on their seed corpora, sharing
# the time.
FUZZ_WORK="$root/build/fuzz" && mkdir -p "$FUZZ_WORK" && export FUZZ_WORK
"$root/fuzz/run.sh" "${BM_FUZZ_SECONDS:-60}"
