#!/usr/bin/env bash
# Sets up the machine, builds the project with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test; then builds, installs and purges the Debian package; then builds the
# project with clang's ThreadSanitizer and thread-safety analysis and runs the unit tests again;
# then runs the fuzzers for a bounded time. The package, ThreadSanitizer and fuzzer builds run at
# the lowest priority while the first tests run, which mostly wait on servers and timers.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

# Cache hits across checkouts in different folders (CI builds a fresh clone each time).
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# No include climbs a layer (the libraries' DEPS keep calls from climbing; this keeps headers too),
# and the README's map of folders, namespaces and targets says what the code and the build do.
python3 "$root/scripts/check_layers.py"
python3 "$root/scripts/check_names.py"

# Every mutex is an annotated one (zarn-core/base/mutex.h), so that the thread-safety analysis
# sees it; tests included, since their fakes are shared between threads like any other code.
if plain=$(cd "$root" && grep -rnE --include='*.h' --include='*.cpp' --exclude-dir=build \
  'std::(recursive_|timed_|recursive_timed_|shared_|shared_timed_)?mutex\b' . | grep -v '^\./zarn-core/base/'); then
  echo "plain standard mutexes, use base::Mutex or base::SharedMutex (zarn-core/base/mutex.h), tests included:"
  echo "$plain"
  exit 1
fi

asan="$root/build/asan"
cmake -S "$root" -B "$asan" -G Ninja -DBM_SANITIZE=address,undefined -DBM_BENCH=ON >/dev/null
ninja -C "$asan"

# The second build is clang's, with ThreadSanitizer, and runs every unit test again; the
# integration tests stay with the ASan run. Its compiler also checks the GUARDED_BY / REQUIRES
# contracts of the thread-safety annotations, in every file. clang 16 implements the
# conditionally trivial special members that libstdc++ 12 guards <expected> with, but still
# reports the older __cpp_concepts value, so the guard's value is given on the command line.
# The same tree builds the fuzzers (fuzz/CMakeLists.txt), with their own sanitizers.
tsan="$root/build/tsan"
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$tsan" -G Ninja -DBM_SANITIZE=thread -DBM_BENCH=OFF \
  -DBM_TESTS_SKIP=integration \
  "-DCMAKE_CXX_FLAGS=-D__cpp_concepts=202002L -Wno-macro-redefined -Wthread-safety -Werror=thread-safety" \
  >/dev/null

# While the ASan tests run, the ThreadSanitizer tree with the fuzzers and the package's release
# build take the processors the tests leave idle. They run in a session of their own, so that a
# failed test stops them all, and their output follows the tests'.
later="$root/build/later-builds.log"
setsid -w nice -n 19 bash -c 'ninja -C "$1" all fuzzers && "$2/scripts/package.sh" >/dev/null' _ "$tsan" "$root" \
  >"$later" 2>&1 &
builds=$!
trap 'kill -- -"$builds" 2>/dev/null || true' EXIT
ctest --test-dir "$asan" --output-on-failure -j "$(nproc)"
built=0 && wait "$builds" || built=$?
trap - EXIT
cat "$later"
((built == 0)) || { echo "the package, ThreadSanitizer or fuzzer build failed (exit $built)"; exit 1; }

# The Debian package, installed on this machine, checked, removed and purged.
"$root/packaging/test_package.sh"

ctest --test-dir "$tsan" --output-on-failure -j "$(nproc)"

# A bounded run of the fuzzers (clang's libFuzzer, ASan and UBSan) on their seed corpora, sharing
# the time.
FUZZ_WORK="$root/build/fuzz" && mkdir -p "$FUZZ_WORK" && export FUZZ_WORK
FUZZ_BUILD="$tsan" "$root/fuzz/run.sh" "${BM_FUZZ_SECONDS:-60}"
