// For tests: FakeEvent is an Event made of plain fields, so that a table row can spell one out.
//
//   filter::FakeEvent e({.queryId = 7, .text = "select 1"});
#pragma once

#include <string>
#include <vector>

#include "zarn-agents/queryagent/filter/filter.h"

namespace filter {

// Every member has an initializer, so that a row may name only the fields it is about.
struct EventFields {
  std::string action = "query";
  std::string database{};
  std::chrono::nanoseconds duration{0};
  std::string error{};
  bool cursorOp = false;
  std::string origin{};
  uint64_t queryId = 1;
  std::vector<digest::Tag> tags{};
  std::string text = "select ?";
  bool textIsEmpty = false;
  std::chrono::system_clock::time_point timestamp{};
  std::string user{};
  uint32_t warnings = 0;
};

class FakeEvent final : public Event {
 public:
  explicit FakeEvent(EventFields fields = {}) : f(std::move(fields)) {}

  std::string_view Action() const override { return f.action; }
  std::string_view Database() const override { return f.database; }
  std::chrono::nanoseconds Duration() const override { return f.duration; }
  std::string_view Error() const override { return f.error; }
  bool IsCursorOp() const override { return f.cursorOp; }
  std::string_view Origin() const override { return f.origin; }
  uint64_t QueryID() const override { return f.queryId; }
  std::span<const digest::Tag> Tags() const override { return f.tags; }
  std::string_view Text() const override { return f.text; }
  bool TextIsEmpty() const override { return f.textIsEmpty; }
  std::chrono::system_clock::time_point Timestamp() const override { return f.timestamp; }
  std::string_view User() const override { return f.user; }
  uint32_t Warnings() const override { return f.warnings; }

  EventFields f;
};

}  // namespace filter
