/*
 * Pulls batches of slow log lines from a queue and feeds them to a parser, whose events pass the
 * sequencer before they count in the metrics and statistics. When the sequencer closes a second,
 * the metrics for it become a sample on the outgoing queue. One loop alternates between lines and
 * the ticks that drive pruning, until either queue closes.
 */
#include "bm-mysql-metrics/slowlog/monitor.h"

#include <optional>

#include "bm-mysql-metrics/slowlog/follow.h"
#include "zarn-agents/metricagent/db_status.h"
#include "zarn-core/task/select.h"
#include "zarn-log/log.h"

namespace mysqlagent::slowlog {
namespace {

using namespace std::chrono;

uint32_t unixSecond(Time t) { return uint32_t(floor<seconds>(t.time_since_epoch()).count()); }

}  // namespace

base::Status SampleMetricsSL(const MonitorSettings& s) {
  ASSIGN_OR_RETURN(dbagent::SampleMetrics metrics,
                   dbagent::SampleMetrics::New(s.metrics, {.events = s.events, .tags = s.queryTags},
                                               unixSecond(s.clock->Now())));
  dbagent::StatsSettings statsSettings = s.stats;
  statsSettings.markTruncatedDigests = false;
  ASSIGN_OR_RETURN(dbagent::SampleStats stats, dbagent::SampleStats::New(statsSettings, s.digests, s.querySamples));

  Sequencer sequencer({.closeSecond =
                           [&](Time end) {
                             std::optional<telemetry::Sample> sample = metrics.CloseSecond(unixSecond(end));
                             // A second without a sample touches neither alive nor the check-in.
                             if (!sample) return;
                             s.samples.Send(std::move(*sample));
                             s.alive.Set();
                             s.checkin.Ok();
                           },
                       .checkin = &s.checkin,
                       .resetReader = s.resetReader,
                       .clock = s.clock});
  parser::Parser parser(
      s.normaliser,
      [&](parser::EventPtr e) {
        // An event refused here reaches neither metrics nor stats.
        if (!sequencer.Place(*e)) return;
        metrics.Add(*e, steady_clock::now());
        stats.Add(*e, unixSecond(s.clock->Now()));
      },
      *s.clock);

  Time lastPrune = s.clock->Now();
  for (;;) {
    auto r = task::Select(task::OnRecv(s.lines), task::OnRecv(s.ticks));
    if (r.closed) {
      if (r.index == 0) {
        // The parser goes first, so an event it hands over at the end is still placed before the
        // sequencer finishes. A closed tick queue skips both.
        parser.Finish();
        sequencer.Finish();
      }
      break;
    }
    if (r.index == 0) {
      auto line = [&](std::string_view text) { parser.Line(text); };
      ForEachLine(r.Received<0>(), line);
      if (s.gather > milliseconds(0)) s.clock->SleepFor(s.gather);
      // Drain what is queued without going through the select each time.
      for (int n = 0; n < 4096; ++n) {
        std::optional<std::string> batch = s.lines.TryRecv();
        if (!batch) break;
        ForEachLine(*batch, line);
      }
    } else if (const Time now = s.clock->Now(); now - lastPrune >= minutes(1)) {
      // After a prune at 12:00:00, a tick at 12:00:59 does nothing and one at 12:01:00 prunes.
      metrics.Prune();
      lastPrune = now;
    }
  }
  return {};
}

}  // namespace mysqlagent::slowlog
