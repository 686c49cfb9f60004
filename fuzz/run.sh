#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for its share of a bounded time on its
# seed corpus (fuzz/corpus/<name>). A crash leaves its input as crash-* in the work directory
# and fails.
#
# usage: fuzz/run.sh [SECONDS]   (default 60, shared by all targets)
set -euo pipefail

# One line per target: its name (fuzz/<name>_fuzz.cpp) and the project sources it needs.
targets=(
  "digest zarn-core/digest/digest.cpp"
  "api_answers zarn-api-client/records_agents.cpp zarn-api-client/records_codec.cpp zarn-api-client/records_hosts.cpp zarn-api-client/records_metrics.cpp zarn-api-client/records_queries.cpp"
)

seconds=${1:-60}
share=$((seconds / ${#targets[@]}))
root=$(cd "$(dirname "$0")/.." && pwd)
work=${FUZZ_WORK:-$(mktemp -d)}
cxx=${CXX_FUZZ:-$(command -v clang++-14 || command -v clang++)}

for target in "${targets[@]}"; do
  read -r name sources <<<"$target"
  "$cxx" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" $(pkg-config --cflags re2) \
    "$root/fuzz/${name}_fuzz.cpp" $(printf "$root/%s " $sources) \
    $(pkg-config --libs re2) -o "$work/${name}_fuzz"

  # Findings go to a scratch corpus so the seeds stay as committed.
  mkdir -p "$work/corpus/$name"
  (cd "$work" && "./${name}_fuzz" -max_total_time="$share" -max_len=4096 -timeout=10 -print_final_stats=1 \
    "corpus/$name" "$root/fuzz/corpus/$name")
done
echo "fuzz: no crash in ${seconds}s (work directory $work)"
