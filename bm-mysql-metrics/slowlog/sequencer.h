// The sequencer puts slow-log entries on a per-second clock taken from the log's own times:
// the current second G advances with the entries that carry a time of their own, entries
// without one count in G, and a second closes when the first entry of a later one arrives.
//
//   slowlog::Sequencer seq({.closeSecond = [&](Time end) { emit(metrics.CloseSecond(end)); }});
//   for (auto& e : events) if (seq.Place(*e)) metrics.Add(*e, now);
//
// Thread-compatible: one task owns it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "bm-mysql-metrics/slowlog/parser/query_event.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"

namespace mysqlagent::slowlog {

using parser::Time;

// A log whose newest closed second is further behind the wall clock than this is late.
inline constexpr std::chrono::seconds kMaxDelay{60};

class Sequencer {
 public:
  struct Settings {
    // closeSecond is called with the end of each closed second (its start + 1 s).
    std::function<void(Time end)> closeSecond;
    checkin::State* checkin = nullptr;      // may be null
    task::Chan<bool>* resetReader = nullptr;  // asks the line source to start over; may be null
    task::Clock* clock = &task::RealClock();
  };

  explicit Sequencer(Settings settings);

  // Place moves `e` onto the clock, closing seconds as the clock advances. False when the entry
  // is dropped: it has no time before the clock has one, or it is too old to place.
  bool Place(parser::QueryEvent& e);

  // Finish closes the current second, at the end of the log.
  void Finish() {
    const Time end{std::chrono::seconds(second_ + 1)};
    if (second_ > 0) closeSecond(end, end);
  }

  // Second is the current second (Unix seconds), 0 before the first timed entry.
  int64_t Second() const { return second_; }

 private:
  // closeSecond closes the current second, which ends at `end`; `latest` is the time of the entry
  // that closes it, which says how far the log is behind.
  void closeSecond(Time end, Time latest);

  Settings settings_;
  int64_t second_ = 0;
  common::CurrentError decreased_;
  int64_t delayedSecond_ = 0;  // the last wall-clock second counted as late
  uint64_t delayedCount_ = 0;
};

}  // namespace mysqlagent::slowlog
