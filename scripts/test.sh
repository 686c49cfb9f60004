#!/usr/bin/env bash
# Sets up the machine, builds the project with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test; then builds the task runtime's tests with ThreadSanitizer and runs them;
# then compiles the whole tree with clang to check the thread-safety annotations.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

# Cache hits across checkouts in different folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# No include climbs a layer (the libraries' DEPS keep calls from climbing; this keeps headers too).
python3 "$root/scripts/check_layers.py"

asan="$root/build/asan"
cmake -S "$root" -B "$asan" -G Ninja -DBM_SANITIZE=address,undefined -DBM_BENCH=ON >/dev/null
ninja -C "$asan"
ctest --test-dir "$asan" --output-on-failure -j "$(nproc)"

# The libraries whose tests run under ThreadSanitizer; the integration tests stay with the ASan
# run. The other libraries that start threads join this list once their tests have had a clean run
# under it.
threaded=(zarn_core)
tsan="$root/build/tsan"
cmake -S "$root" -B "$tsan" -G Ninja -DBM_SANITIZE=thread -DBM_BENCH=OFF \
  "-DBM_TESTS_ONLY=$(IFS=';'; echo "${threaded[*]}")" >/dev/null
ninja -C "$tsan" "${threaded[@]/%/_tests}"
ctest --test-dir "$tsan" --output-on-failure -j "$(nproc)" -R "^($(IFS='|'; echo "${threaded[*]}"))\$"

# clang's thread-safety analysis checks the GUARDED_BY / REQUIRES contracts at compile time; the
# build only compiles (no sanitizer, no optimisation, no debug information) and runs nothing.
# clang 16 implements the conditionally trivial special members that libstdc++ 12 guards
# <expected> with, but still reports the older __cpp_concepts value, so the guard's value is
# given on the command line. Precompiled headers are off: clang refuses one built with other
# macros, and this build also shows that every file includes what it uses.
clang="$root/build/clang"
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$clang" -G Ninja -DBM_BENCH=OFF -DBM_PCH=OFF \
  -DCMAKE_BUILD_TYPE=None \
  "-DCMAKE_CXX_FLAGS=-O0 -g0 -D__cpp_concepts=202002L -Wno-macro-redefined -Wthread-safety -Werror=thread-safety" \
  >/dev/null
ninja -C "$clang"

# A bounded run of the fuzzers (clang's libFuzzer, ASan and UBSan) on their seed corpora, sharing
# the time.
FUZZ_WORK="$root/build/fuzz" && mkdir -p "$FUZZ_WORK" && export FUZZ_WORK
"$root/fuzz/run.sh" "${BM_FUZZ_SECONDS:-60}"
