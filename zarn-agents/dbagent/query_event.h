// A query event is one execution of a statement as a query source saw it (a slow-log entry, a
// row of the statement history). Sources implement QueryEvent; the statistics engine
// (SampleMetrics, SampleStats) reads events and never keeps them past one call.
//
//   class SlowLogEvent final : public dbagent::QueryEvent { ... };
//   dbagent::EventPtr e = std::make_shared<const SlowLogEvent>(...);
//   metricsQueue.Send(e);      // the same event may go to both consumers
//   statsQueue.TrySend(e);
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "zarn-agents/queryagent/filter/filter.h"

namespace dbagent {

// QueryEvent adds to what the sample filters see what the metrics need. Views stay valid while
// the event lives. Implementations are immutable once shared.
class QueryEvent : public filter::Event {
 public:
  virtual uint64_t AffectedRows() const = 0;
  virtual std::string_view ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;  // no good index was used
  virtual std::string_view ConnectionId() const = 0;
  virtual std::string_view Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;  // the engine ignores such an event
  virtual std::chrono::nanoseconds LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual uint64_t SentRows() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual std::string_view TextEmptyReason() const = 0;
  virtual std::string_view Verb() const = 0;
};

// QueryEventWithPlan is a query event that carries its execution plan (JSON text).
class QueryEventWithPlan {
 public:
  virtual ~QueryEventWithPlan() = default;
  virtual std::string_view Plan() const = 0;
};

// QueryEventInternal is a query event with working data for later stages of the sample
// pipeline; it travels with the sample and never reaches the service.
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal() = default;
  virtual const std::map<std::string, std::string>& Internal() const = 0;
};

// EventPtr is how events travel between tasks: shared, so that one event can be offered to the
// metrics and the samples consumers without a copy.
using EventPtr = std::shared_ptr<const QueryEvent>;

// QueryTag is one (query, tag name, tag value) triple on its way to the service.
struct QueryTag {
  uint64_t Query = 0;
  std::string Key;
  std::string Value;
  friend bool operator==(const QueryTag&, const QueryTag&) = default;
};

}  // namespace dbagent
