// SampleStats hands each new digest to the digest queue (logging the query to the query log when
// one is configured) and decides, through the sample filter chain, which executions become
// query samples for the service.
//
//   ASSIGN_OR_RETURN(dbagent::SampleStats stats,
//                    dbagent::SampleStats::New({.hostId = 42}, digests.get(), &querySamples));
//   stats.Add(event, nowSeconds);   // for every event
//
// Thread-compatible: one task owns it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "zarn-agents/dbagent/query_event.h"
#include "zarn-agents/queries/digest_queue.h"
#include "zarn-agents/queryagent/filter/filter.h"
#include "zarn-agents/queryagent/filter/sample_chain.h"
#include "zarn-api-client/records_queries.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/chan.h"

namespace dbagent {

// QueryLog appends one CSV record per new digest to a file: the execution's time, the query ID in
// decimal, the digest and the statement text. Thread-compatible.
class QueryLog {
 public:
  // Open opens (creating, mode 0640) `path` for appending.
  static base::Result<QueryLog> Open(const std::string& path);

  // Write appends one record and flushes it.
  base::Status Write(const QueryEvent& event);

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  explicit QueryLog(std::FILE* file) : file_(file) {}

  std::unique_ptr<std::FILE, Closer> file_;
};

// FormatTime writes `t` as "2006-01-02 15:04:05.123456789 +0000 UTC": UTC, the fraction without
// its trailing zeros, none when whole.
std::string FormatTime(std::chrono::system_clock::time_point t);

struct StatsSettings {
  uint64_t hostId = 0;
  bool dryRun = false;
  size_t maxSampleLength = 4096;
  size_t maxImportantSampleLength = 16384;
  bool markTruncatedDigests = false;  // a truncated digest makes its sample's text truncated
  std::string queryLog{};             // a file name; empty: no query log
  filter::SampleChainOptions chain{};
};

class SampleStats {
 public:
  // New builds the filter chain and opens the query log. `digests` and `samples` may be null (no
  // digest queue, no sampling); both must outlive the engine. Fails when the chain cannot be
  // built; a query log that cannot be opened is reported and left out.
  static base::Result<SampleStats> New(StatsSettings settings, queries::DigestQueue* digests,
                                       task::Chan<api::QuerySample>* samples);

  // Add handles one event at `now` (Unix seconds).
  void Add(const QueryEvent& event, uint32_t now);

  // Lost counts samples the full sample queue refused.
  uint64_t Lost() const { return lost_; }

 private:
  SampleStats(StatsSettings settings, filter::FilterChain chain, queries::DigestQueue* digests,
              task::Chan<api::QuerySample>* samples, std::optional<QueryLog> log);

  void sample(const QueryEvent& event, filter::Result verdict);

  StatsSettings settings_;
  filter::FilterChain chain_;
  queries::DigestQueue* digests_;
  task::Chan<api::QuerySample>* samples_;
  std::optional<QueryLog> log_;
  uint64_t lost_ = 0;
};

// RunSampleStats is SampleStats' task body: it handles events until their queue closes.
void RunSampleStats(SampleStats& stats, task::Chan<EventPtr>& events);

}  // namespace dbagent
