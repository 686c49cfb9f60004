// For tests, benchmarks and the synthetic source: FakeQueryEvent is a QueryEvent made of plain
// fields, so that a table row can spell one out.
//
//   dbagent::FakeQueryEvent e({.database = "shop", .duration = 2ms, .queryId = 7});
#pragma once

#include <map>
#include <string>

#include "zarn-agents/dbagent/query_event.h"

namespace dbagent {

// Every member has an initializer, so that a row may name only the fields it is about.
struct QueryEventFields {
  // Designated initializers must follow declaration order, so moving a field can break rows that
  // name several: .database before .queryId compiles, the reverse does not.
  std::string action = "query";
  uint64_t affectedRows = 0;
  std::string applicationName{};
  bool badIndex = false;
  std::string connectionId{};
  std::string database{};
  // Independent of text and verb: a row that changes the text keeps this digest unless it sets one
  // too.
  std::string digest = "select ?";
  bool digestTruncated = false;
  // LatencyHistogram::Add counts nothing at 1 µs or less, so a row about latency has to set a
  // longer duration.
  std::chrono::nanoseconds duration{0};
  // Contribution::From does not read this; its caller passes the error code as a separate
  // argument.
  std::string error{};
  uint64_t examinedRows = 0;
  bool blacklisted = false;
  bool cursorOp = false;
  std::chrono::nanoseconds lockTime{0};
  bool noIndex = false;
  std::string origin{};
  // Rows that leave this out share the id 1, so set it where events must belong to different
  // queries.
  uint64_t queryId = 1;
  uint64_t sentRows = 0;
  bool slow = false;
  std::vector<digest::Tag> tags{};
  std::string text = "select 1";
  std::string textEmptyReason{};
  // Defaults to the clock's epoch, not to the current time.
  std::chrono::system_clock::time_point timestamp{};
  std::string user{};
  std::string verb = "select";
  uint32_t warnings = 0;
  std::string plan{};
  std::map<std::string, std::string> internal{};
};

// The string views, the tag span and the map reference handed out point into f, so they hold only
// while the event lives and the field behind them is unchanged.
class FakeQueryEvent final : public QueryEvent, public QueryEventWithPlan, public QueryEventInternal {
 public:
  // Taken by value and moved in, so the event owns its data and the row may be a temporary.
  explicit FakeQueryEvent(QueryEventFields fields = {}) : f(std::move(fields)) {}

  std::string_view Action() const override { return f.action; }
  uint64_t AffectedRows() const override { return f.affectedRows; }
  std::string_view ApplicationName() const override { return f.applicationName; }
  bool BadIndexFlag() const override { return f.badIndex; }
  std::string_view ConnectionId() const override { return f.connectionId; }
  std::string_view Database() const override { return f.database; }
  std::string_view Digest() const override { return f.digest; }
  bool DigestIsTruncated() const override { return f.digestTruncated; }
  std::chrono::nanoseconds Duration() const override { return f.duration; }
  std::string_view Error() const override { return f.error; }
  uint64_t ExaminedRows() const override { return f.examinedRows; }
  bool IsBlacklisted() const override { return f.blacklisted; }
  bool IsCursorOp() const override { return f.cursorOp; }
  std::chrono::nanoseconds LockTime() const override { return f.lockTime; }
  bool NoIndexFlag() const override { return f.noIndex; }
  std::string_view Origin() const override { return f.origin; }
  uint64_t QueryID() const override { return f.queryId; }
  uint64_t SentRows() const override { return f.sentRows; }
  bool SlowQueryFlag() const override { return f.slow; }
  std::span<const digest::Tag> Tags() const override { return f.tags; }
  std::string_view Text() const override { return f.text; }
  std::string_view TextEmptyReason() const override { return f.textEmptyReason; }
  // Computed from text, so the two cannot disagree; textEmptyReason is not checked against it.
  bool TextIsEmpty() const override { return f.text.empty(); }
  std::chrono::system_clock::time_point Timestamp() const override { return f.timestamp; }
  std::string_view User() const override { return f.user; }
  std::string_view Verb() const override { return f.verb; }
  uint32_t Warnings() const override { return f.warnings; }
  std::string_view Plan() const override { return f.plan; }
  const std::map<std::string, std::string>& Internal() const override { return f.internal; }

  // Public, so a test can change a field between calls; the accessors read it afresh each time.
  QueryEventFields f;
};

}  // namespace dbagent
