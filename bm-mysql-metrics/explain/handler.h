// The sample handler: between the query sources and the sample sender, it gives each sample it
// may explain to the explaining task, which runs EXPLAIN on the dedicated connection and attaches
// the plan or the server's refusal. Every sample is forwarded, explained or not: the explaining
// task takes samples only while it has room (5), others pass straight on.
//
//   explain::HandleSamples({.explainDB = w.explainDB, .samples = w.querySamples,
//                           .out = explained, .events = w.events, .explainer = *explainer, ...});
//   explained.Close();   // HandleSamples returns once querySamples is closed and drained
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "bm-mysql-metrics/explain/explain.h"
#include "platform/mysql/pool.h"
#include "zarn-agents/features/features.h"
#include "zarn-api-client/event.h"
#include "zarn-api-client/records_queries.h"
#include "zarn-core/task/chan.h"

namespace mysqlagent::explain {

struct HandlerSettings {
  // The EXPLAIN connection: at most one, then closed.
  task::Chan<std::shared_ptr<mysql::Pool>>& explainDB;
  task::Chan<api::QuerySample>& samples;  // in
  task::Chan<api::QuerySample>& out;      // every sample, explained or not
  task::Chan<api::Event>& events;
  Explainer& explainer;
  features::Feature* feature = nullptr;  // "Explain Query Samples"; null: none
  uint64_t hostId = 0;
  // noText: plans keep no texts of the statement (sample text off, or comments only).
  std::function<bool()> noText = [] { return false; };
  // The longest an EXPLAIN may run on the server.
  std::chrono::seconds statementLimit{4};
};

// HandleSamples forwards every sample of `samples` to `out` until `samples` is closed and
// drained, then waits for the explaining task. Backquotes around a sample's database are
// trimmed.
void HandleSamples(const HandlerSettings& s);

// Eligible tells whether a sample may be given to EXPLAIN at all: a schema name without
// backquote, ";" or space (and not "unknown_database"), its whole text, no error, and a
// statement CanExplain accepts.
bool Eligible(Explainer& explainer, const api::QuerySample& sample);

}  // namespace mysqlagent::explain
