// ProcessTags collects the (query, tag name, tag value) triples the query sources see and sends
// the new ones to the service in batches, about once a minute, one send at a time.
//
//   dbagent::ResultLogger logger;
//   ASSIGN_OR_RETURN(auto tags, dbagent::ProcessTags::New({.hostId = 42, .programName = "bm-mysql-metrics"},
//                                                         dbagent::SendWith(api.Queries), logger, now));
//   tags->Add(tag);                                   // for every triple
//   if (auto sample = tags->Tick(now)) out.Send(*sample);   // every second
//
// A fixed-size sketch remembers the triples sent, so that each is sent about once; the pending
// batch holds at most the batch capacity, which grows from 300 to 3000 as batches go out.
// Thread-compatible: one task owns it; the send runs in a task of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "zarn-agents/dbagent/query_event.h"
#include "zarn-api-client/client.h"
#include "zarn-api-client/records_queries.h"
#include "zarn-api-client/services.h"
#include "zarn-core/base/result.h"
#include "zarn-core/digest/digest.h"
#include "zarn-core/stats/sketch/setbyte.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/task.h"
#include "zarn-core/telemetry/telemetry.h"

namespace dbagent {

// ResultReporter is told of every batch as it goes out.
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual void Report(const std::vector<api::Query>& batch) = 0;
};

// ResultLogger logs each batch's size at debug level.
class ResultLogger final : public ResultReporter {
 public:
  void Report(const std::vector<api::Query>& batch) override;
};

// TagSender stores one batch of query tags at the service (PUT "/queries").
using TagSender = std::function<api::Reply(const std::vector<api::Query>& batch)>;
// SendWith sends through the service's queries operations. REQUIRES: `service` outlives the sender.
TagSender SendWith(api::QueriesService& service);

struct TagSettings {
  uint64_t hostId = 0;
  bool dryRun = false;
  std::string programName;
  int64_t maxTagSlots = 1000000;  // the triples the sent-sketch remembers
};

class ProcessTags {
 public:
  static constexpr size_t kFirstBatch = 300;
  static constexpr size_t kMaxBatch = 3000;
  static constexpr size_t kBatchStep = (kMaxBatch - kFirstBatch) / 60;
  static constexpr std::chrono::seconds kSendInterval{60};

  // New makes a processor started at `start` that keeps the tags `normaliser`'s tag lists allow;
  // fails when the sketch cannot be made that large.
  // REQUIRES: `normaliser` and `reporter` outlive the processor.
  static base::Result<std::unique_ptr<ProcessTags>> New(TagSettings settings, const digest::Settings& normaliser,
                                                        TagSender send, ResultReporter& reporter,
                                                        task::TimePoint start);
  ProcessTags(const ProcessTags&) = delete;
  ProcessTags& operator=(const ProcessTags&) = delete;
  // Waits for a send in flight.
  ~ProcessTags();

  // Add takes one triple, unless its name is not allowed (the normaliser's tag lists), it
  // was sent before, or the batch is full.
  void Add(const QueryTag& tag);

  // Tick sends the pending batch when it is due and no send is in flight, and returns the
  // processor's counters since the previous tick as a sample (none without any).
  std::optional<telemetry::Sample> Tick(task::TimePoint now);

  size_t BatchCapacity() const { return capacity_; }

 private:
  ProcessTags(TagSettings settings, const digest::Settings& normaliser, TagSender send, ResultReporter& reporter,
              sketch::setbyte::Sketch sent, task::TimePoint start);

  const TagSettings settings_;
  const digest::Settings& normaliser_;
  const TagSender send_;
  ResultReporter& reporter_;
  const std::string prefix_;  // "agents.<program>.querytag."
  sketch::setbyte::Sketch sent_;
  size_t capacity_ = kFirstBatch;
  task::TimePoint nextSend_;
  // Pending triples per query: tag name to values.
  std::unordered_map<uint64_t, std::map<std::string, std::vector<std::string>>> pending_;
  size_t pendingCount_ = 0;
  std::string key_;  // the sketch key, reused

  // Counts since the previous tick.
  uint64_t definitelySeen_ = 0;
  uint64_t perhapsSeen_ = 0;
  uint64_t neverSeen_ = 0;
  uint64_t discarded_ = 0;

  std::atomic<bool> inFlight_ = false;
  std::optional<task::Task> sender_;  // the last send; last member, joined first
};

// RunProcessTags is ProcessTags' task body: it ends when the tags or the ticks close.
void RunProcessTags(ProcessTags& tags, task::Chan<QueryTag>& in, task::Chan<task::TimePoint>& ticks,
                    task::Chan<telemetry::Sample>& samples);

}  // namespace dbagent
