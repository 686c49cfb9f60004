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
  "config_file zarn-config/config.cpp zarn-config/value.cpp zarn-core/base/gotext.cpp zarn-core/base/json_limits.cpp"
  "credentials_file zarn-agents/metricagent/credentials.cpp zarn-core/base/gotext.cpp zarn-log/log.cpp zarn-log/line_writer.cpp zarn-log/logfile/logfile.cpp zarn-log/syslog_output.cpp"
  "innodb_status bm-mysql-metrics/collectors/innodb_status_parser.cpp zarn-core/digest/digest.cpp zarn-core/digest/mysql/mysql.cpp zarn-core/digest/query_id.cpp zarn-core/base/md5.cpp zarn-core/base/gotext.cpp zarn-log/log.cpp zarn-log/line_writer.cpp zarn-log/logfile/logfile.cpp zarn-log/syslog_output.cpp"
  "explain_plan bm-mysql-metrics/explain/plan.cpp platform/mysql/rows.cpp zarn-core/base/gotext.cpp zarn-log/log.cpp zarn-log/line_writer.cpp zarn-log/logfile/logfile.cpp zarn-log/syslog_output.cpp"
  "slowlog_parser bm-mysql-metrics/slowlog/parser/parser.cpp zarn-core/digest/digest.cpp zarn-core/digest/mysql/mysql.cpp zarn-core/digest/query_id.cpp zarn-core/base/md5.cpp zarn-core/base/gotext.cpp zarn-core/task/clock.cpp zarn-log/log.cpp zarn-log/line_writer.cpp zarn-log/logfile/logfile.cpp zarn-log/syslog_output.cpp"
  "record_stream zarn-agents/common/record_stream.cpp zarn-agents/common/metric_agent_data.cpp zarn-api-client/records_codec.cpp zarn-api-client/records_queries.cpp"
)

seconds=${1:-60}
share=$((seconds / ${#targets[@]}))
root=$(cd "$(dirname "$0")/.." && pwd)
work=${FUZZ_WORK:-$(mktemp -d)}
# clang 16 implements the conditionally trivial special members that libstdc++ 12 guards
# <expected> with, but still reports the older __cpp_concepts value, so the guard's value is given
# on the command line.
cxx=${CXX_FUZZ:-clang++-16}

# build <name> <sources>...: the fuzzer program <work>/<name>_fuzz.
build() {
  local name=$1
  shift
  "$cxx" -std=c++2b -D__cpp_concepts=202002L -Wno-macro-redefined -O1 -g \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -I"$root" $(pkg-config --cflags re2 fmt) \
    "$root/fuzz/${name}_fuzz.cpp" $(printf "$root/%s " "$@") \
    $(pkg-config --libs re2 fmt libcrypto) -o "$work/${name}_fuzz"
}

# The programs build side by side; a failed build fails the run.
builds=()
for target in "${targets[@]}"; do
  read -r name sources <<<"$target"
  build "$name" $sources &
  builds+=($!)
done
for pid in "${builds[@]}"; do wait "$pid"; done

for target in "${targets[@]}"; do
  read -r name _ <<<"$target"
  # Findings go to a scratch corpus so the seeds stay as committed.
  mkdir -p "$work/corpus/$name"
  (cd "$work" && "./${name}_fuzz" -max_total_time="$share" -max_len=4096 -timeout=10 -print_final_stats=1 \
    "corpus/$name" "$root/fuzz/corpus/$name")
done
echo "fuzz: no crash in ${seconds}s (work directory $work)"
