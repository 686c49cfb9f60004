// The per-sample work between the query sources and the service: the EXPLAIN decision for a
// statement seen for the first time and for one whose answer is remembered, the conversion of a
// JSON plan, and the text policy with comments only.
//
//   build/rel/bench/sample_delivery_bench
#include <benchmark/benchmark.h>

#include <string>

#include "bm-mysql-metrics/explain/explain.h"
#include "bm-mysql-metrics/explain/plan.h"
#include "zarn-agents/metricagent/send_samples.h"

namespace {

// One statement serves both EXPLAIN benchmarks and the text-policy one, so their inputs match;
// adjacent literals join with nothing between them, so the trailing spaces keep the words apart.
const std::string kSelect =
    "SELECT o.id, o.total, c.name FROM orders o JOIN customers c ON c.id = o.customer_id "
    "WHERE o.created > '2024-01-01' AND c.region IN (1, 2, 3) ORDER BY o.total DESC LIMIT 50";

void BM_CanExplainNewStatement(benchmark::State& state) {
  auto explainer =
      *mysqlagent::explain::Explainer::New({.normaliser = digest::ProcessSettings(), .capable = [] { return true; }});
  // The text stays the same while the id runs 1, 2, 3 and so on, so no iteration can be answered
  // from an earlier id.
  uint64_t id = 1;
  for (auto _ : state) benchmark::DoNotOptimize(explainer->CanExplain(kSelect, id++));
}
BENCHMARK(BM_CanExplainNewStatement);

void BM_CanExplainRemembered(benchmark::State& state) {
  auto explainer =
      *mysqlagent::explain::Explainer::New({.normaliser = digest::ProcessSettings(), .capable = [] { return true; }});
  // This untimed call makes id 7 known, so even the first timed iteration repeats a question
  // already asked.
  explainer->CanExplain(kSelect, 7);
  for (auto _ : state) benchmark::DoNotOptimize(explainer->CanExplain(kSelect, 7));
}
BENCHMARK(BM_CanExplainRemembered);

void BM_JsonPlan(benchmark::State& state) {
  // The json delimiter is needed because the plan contains a closing parenthesis followed by a
  // quote, after (1,2,3), which would end a plain raw string early.
  const std::string plan = R"json({"query_block": {"select_id": 1, "ordering_operation": {"using_filesort": true,
    "nested_loop": [{"table": {"table_name": "o", "access_type": "range", "rows": 1200, "filtered": 100,
    "attached_condition": "o.created > '2024-01-01'"}}, {"table": {"table_name": "c", "access_type": "eq_ref",
    "rows": 1, "filtered": 50, "attached_condition": "c.region in (1,2,3)"}}]}}})json";
  bool blank = false;
  for (auto _ : state) benchmark::DoNotOptimize(mysqlagent::explain::JsonPlan(plan, &blank));
}
BENCHMARK(BM_JsonPlan);

void BM_TextPolicyComments(benchmark::State& state) {
  // The pattern matches app=web and stops at the space, leaving route=/orders out; the text is far
  // shorter than 16384.
  const metricagent::TextPolicy policy{.commentPattern = "app=[a-z]+", .maxTextLength = 16384};
  // Compiled once outside the loop, so the timing covers applying the pattern, not compiling it.
  auto comments = *metricagent::CompileCommentPattern(policy.commentPattern);
  const std::string text = "/* app=web route=/orders */ " + kSelect;
  for (auto _ : state) {
    // A new sample each time means every call starts from the full text; building it counts
    // towards the measured time.
    api::QuerySample s{.Query = 1, .Text = text};
    benchmark::DoNotOptimize(metricagent::ApplyTextPolicy(policy, digest::ProcessSettings(), comments.get(), s));
  }
}
BENCHMARK(BM_TextPolicyComments);

}  // namespace

BENCHMARK_MAIN();
