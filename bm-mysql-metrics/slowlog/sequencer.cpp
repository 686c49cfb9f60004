/*
 * Decides for each slow-log entry whether it is dropped, moved or kept, and closes a second when
 * an entry of a later one arrives. Place does the deciding and calls closeSecond, which runs the
 * owner's callback first and then judges how late the log is. The state it turns on is second_: 0
 * until an entry brings a time of its own, and from then on it moves forward only.
 */
#include "bm-mysql-metrics/slowlog/sequencer.h"

#include <fmt/format.h>

#include "zarn-agents/dbagent/sample_stats.h"
#include "zarn-core/base/gotext.h"
#include "zarn-log/log.h"

namespace mysqlagent::slowlog {
namespace {

using namespace std::chrono;

int64_t unixSecond(Time t) { return floor<seconds>(t.time_since_epoch()).count(); }
Time atSecond(int64_t s) { return Time(seconds(s)); }

}  // namespace

Sequencer::Sequencer(Settings settings)
    : settings_(std::move(settings)),
      decreased_{.prefix = "sampleMetricsSL: ", .interval = seconds(60), .clock = settings_.clock} {}

bool Sequencer::Place(parser::QueryEvent& e) {
  using parser::TsReliability;
  if (e.tsReliability == TsReliability::kWallClock) {
    if (second_ == 0) return false;
    // Placed at the start of the current second, so c equals second_ below and none of the
    // branches applies.
    e.AdjustBaseTs(atSecond(second_));
  } else if (e.tsReliability == TsReliability::kSetTimestamp && second_ != 0 &&
             unixSecond(e.completionTs) < second_ - 1) {
    return false;
  }
  const int64_t c = unixSecond(e.completionTs);
  if (c == second_ - 1) {
    // The second before is closed already, so the entry counts in the current one: with second_ at
    // 100, a completion at 99.9 becomes 100.5.
    e.AdjustBaseTs(atSecond(second_) + milliseconds(500));
  } else if (c < second_) {
    const std::string text = fmt::format(
        "CompletionTs decreased from {} to {} ({}); Timestamp={} LockTime={} Duration={} QueryID={:016x} "
        "TsReliability={}",
        second_, c, dbagent::FormatTime(e.completionTs), dbagent::FormatTime(e.timestamp),
        base::FormatDuration(e.lockTime), base::FormatDuration(e.duration), e.id, int(e.tsReliability));
    // An entry further back is reported but keeps its time and still counts as placed.
    if (settings_.checkin) settings_.checkin->Error(text);
    decreased_.Update(common::SimpleCodedError{base::Error(text), "TSDECREASED"});
  } else if (c > second_) {
    // After a gap there is one close, at the old second's own end: going from 101 to 109 closes at
    // 102 and nothing for the seconds between.
    if (second_ > 0) closeSecond(atSecond(second_ + 1), e.completionTs);
    second_ = c;
  }
  return true;
}

void Sequencer::closeSecond(Time end, Time latest) {
  if (settings_.closeSecond) settings_.closeSecond(end);
  if (!settings_.checkin) return;
  if (!settings_.resetReader) {
    settings_.checkin->Ok();
    return;
  }
  const Time now = settings_.clock->Now();
  // A log idle for a while is not late: its next entry is recent.
  if (now - latest <= kMaxDelay) {
    settings_.checkin->Ok();
    return;
  }
  const int64_t wall = unixSecond(now);
  // A backlog can close many log seconds within one wall-clock second; they count as one late
  // second.
  if (wall == delayedSecond_) return;
  delayedSecond_ = wall;
  if (++delayedCount_ % 10 != 0) return;
  const std::string text = fmt::format("slowlog delayed {}; resetting read pointer",
                                       base::FormatDuration(duration_cast<nanoseconds>(now - latest)));
  logging::Warn(text);
  settings_.checkin->Error(text);
  settings_.resetReader->TrySend(true);
}

}  // namespace mysqlagent::slowlog
