// QueryEvent is one slow-log entry as the statistics engine reads it: the statement, its
// digest and query ID, who ran it, and the entry's timings and row counts.
//
//   auto e = std::make_shared<parser::QueryEvent>();
//   e->completionTs = ...; e->duration = 2ms; e->timestamp = e->completionTs - e->duration;
//   e->AdjustBaseTs(second);   // the sequencer moves it onto its clock
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "zarn-agents/dbagent/query_event.h"
#include "zarn-core/digest/digest.h"

namespace mysqlagent::slowlog::parser {

using Time = std::chrono::system_clock::time_point;

// TsReliability says where an entry's time came from, the most trustworthy first.
enum class TsReliability : uint8_t {
  kTimeLine = 0,      // the entry's own "# Time:" line
  kSetTimestamp = 1,  // a "SET timestamp=" line: whole seconds, placed at the half second
  kWallClock = 2,     // none: the wall clock when the entry was read
};

// QueryEvent is filled by the parser and immutable once sent. The accessors the log has no
// data for return zero values.
class QueryEvent final : public dbagent::QueryEvent {
 public:
  uint64_t id = 0;  // the query ID of `digest`
  std::string database, origin, user, verb, text, textEmptyReason, digest, connectionId, action;
  std::vector<digest::Tag> tags;
  uint64_t rowsAffected = 0;  // Rows_sent, unless the server logged the rows changed
  uint64_t rowsExamined = 0;
  // Rows_sent, for reports on the log. The query metrics have it as the affected rows, and
  // their sent rows stay zero: the same count under two names would count it twice.
  uint64_t rowsSent = 0;
  std::chrono::nanoseconds duration{0};
  std::chrono::nanoseconds lockTime{0};
  Time timestamp{};     // when the statement started
  Time completionTs{};  // when it ended
  TsReliability tsReliability = TsReliability::kWallClock;
  bool digestTrunc = false;

  // AdjustBaseTs moves the completion time to `t` and the start time by the same amount.
  void AdjustBaseTs(Time t) {
    timestamp += t - completionTs;
    completionTs = t;
  }
  Time CompletionTimestamp() const { return completionTs; }
  TsReliability TimestampReliability() const { return tsReliability; }

  std::string_view Action() const override { return action.empty() ? "query" : std::string_view(action); }
  uint64_t AffectedRows() const override { return rowsAffected; }
  std::string_view ApplicationName() const override { return {}; }
  bool BadIndexFlag() const override { return false; }
  std::string_view ConnectionId() const override { return connectionId; }
  std::string_view Database() const override { return database; }
  std::string_view Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return digestTrunc; }
  std::chrono::nanoseconds Duration() const override { return duration; }
  std::string_view Error() const override { return {}; }
  uint64_t ExaminedRows() const override { return rowsExamined; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  std::chrono::nanoseconds LockTime() const override { return lockTime; }
  bool NoIndexFlag() const override { return false; }
  std::string_view Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override { return duration > std::chrono::nanoseconds(999'999'999); }
  std::span<const digest::Tag> Tags() const override { return tags; }
  std::string_view Text() const override { return text; }
  std::string_view TextEmptyReason() const override { return textEmptyReason; }
  bool TextIsEmpty() const override { return text.empty(); }
  std::chrono::system_clock::time_point Timestamp() const override { return timestamp; }
  std::string_view User() const override { return user; }
  std::string_view Verb() const override { return verb; }
  uint32_t Warnings() const override { return 0; }
};

}  // namespace mysqlagent::slowlog::parser
