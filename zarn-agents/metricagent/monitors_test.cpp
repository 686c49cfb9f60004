/*
 * Runs the two monitors on their own threads and checks the samples they write. The drop monitor
 * is driven by a fake clock and by tickers whose counts the test sets; the traffic monitor is
 * driven by ticks the test sends and by a fixed list of readings. In both tests, receiving a
 * sample is what keeps the threads in step: the next input is prepared only after the previous
 * sample has arrived. Each test ends its monitor's source and joins the thread before the last
 * checks.
 */
#include "zarn-agents/metricagent/monitors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zarn-core/base/mutex.h"

namespace metricagent {
namespace {

using std::chrono::seconds;
using telemetry::Specimen;
using testing::UnorderedElementsAre;

// Drops the map keys, leaving values that the matchers can compare in any order.
std::vector<Specimen> specimens(const telemetry::Sample& s) {
  std::vector<Specimen> out;
  for (const auto& [name, specimen] : s.Points) out.push_back(specimen);
  return out;
}

// FakeTicker holds drop counts that a test sets between seconds.
class FakeTicker final : public DropCounts {
 public:
  // Replaces the counts and the stopped flag under one lock, so a reader on the monitor's thread
  // cannot see a half-written map.
  void Set(std::map<std::string, uint64_t> details, bool stopped = false) {
    base::MutexLock lock(mu_);
    details_ = std::move(details);
    stopped_ = stopped;
  }
  uint64_t Dropped() const override {
    base::MutexLock lock(mu_);
    auto it = details_.find("ticker");
    return it == details_.end() ? 0 : it->second;
  }
  std::map<std::string, uint64_t> DroppedDetails() const override {
    base::MutexLock lock(mu_);
    return details_;
  }
  bool Stopped() const override {
    base::MutexLock lock(mu_);
    return stopped_;
  }

 private:
  mutable base::Mutex mu_;
  std::map<std::string, uint64_t> details_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
};

TEST(GetMissedMultiticksTest, ReportsDropsEachSecondUntilTheTickersStop) {
  task::FakeClock clock;
  task::Chan<telemetry::Sample> samples(10);
  FakeTicker one, half;
  std::thread monitor([&] { GetMissedMultiticks(samples, 7, "bm-mysql-metrics", {&one, &half}, clock); });

  auto nextSecond = [&] {
    // Time moves only once the monitor is waiting on the clock; advancing earlier could pass
    // before its timer is set and leave the test blocked in Recv.
    EXPECT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(seconds(1));
  };

  one.Set({{"getStatus", 3},  // mixed case is lower-cased
           {"get.Var", 1},    // dots cannot be in one name part
           {"!!!", 2},        // scrubs to nothing: left out
           {"idle", 0},       // no drops: left out
           {"ticker", 6}});
  // The totals 6 and 1 make the expected overall count of 7.
  half.Set({{"ticker", 1}, {"runReplicationChecks", 1}});
  nextSecond();
  telemetry::Sample first = *samples.Recv();
  EXPECT_EQ(first.Host, 7u);
  // One second after the start, so the fake clock is expected to begin at 1,700,000,000.
  EXPECT_EQ(first.Timestamp, 1'700'000'001u);
  EXPECT_THAT(specimens(first),
              UnorderedElementsAre(Specimen{"agents.bm_mysql_metrics.getstatus.dropped_ticks", 3, 'g'},
                                   Specimen{"agents.bm_mysql_metrics.get_var.dropped_ticks", 1, 'g'},
                                   Specimen{"agents.bm_mysql_metrics.runreplicationchecks.dropped_ticks", 1, 'g'},
                                   Specimen{"agents.bm_mysql_metrics.dropped_ticks", 7, 'c'}));

  // Totals unchanged: per-subscriber counts are not read again.
  nextSecond();
  EXPECT_THAT(specimens(*samples.Recv()),
              UnorderedElementsAre(Specimen{"agents.bm_mysql_metrics.dropped_ticks", 7, 'c'}));

  // One ticker stopped: the other is still reported, and the stopped one's total still counts.
  half.Set({{"ticker", 1}, {"runReplicationChecks", 1}}, /*stopped=*/true);
  // The total rises from 6 to 7, so this ticker's details are read again, while the other's total
  // stays at 1 and its subscriber is left out. The sum is 7 + 1 = 8.
  one.Set({{"getStatus", 4}, {"ticker", 7}});
  nextSecond();
  EXPECT_THAT(specimens(*samples.Recv()),
              UnorderedElementsAre(Specimen{"agents.bm_mysql_metrics.getstatus.dropped_ticks", 4, 'g'},
                                   Specimen{"agents.bm_mysql_metrics.dropped_ticks", 8, 'c'}));

  one.Set({{"ticker", 7}}, /*stopped=*/true);
  nextSecond();
  monitor.join();  // the last ticker stopped: no sample, the monitor returns
  EXPECT_EQ(samples.Size(), 0u);
}

TEST(GetApiTrafficTest, SamplesTotalsIncrementsAndCategories) {
  task::Chan<telemetry::Sample> samples(10);
  task::Chan<task::TimePoint> ticks(1);
  // The readings are cumulative. The increments expected from them are 100 bytes and 2 requests,
  // then nothing, then 150 - 100 = 50 bytes and 3 - 2 = 1 request.
  std::vector<ApiTraffic> readings = {
      {.requests = 2, .bytes_sent = 100, .bytes_sent_by_category = {{"events", 60}, {"Query Samples", 40}}},
      {.requests = 2, .bytes_sent = 100, .bytes_sent_by_category = {{"events", 60}, {"Query Samples", 40}}},
      {.requests = 3, .bytes_sent = 150, .bytes_sent_by_category = {{"events", 110}, {"Query Samples", 40}}},
  };
  // Both counters are plain variables changed on the monitor's thread, so the test reads oks only
  // after the join. Each tick uses up one reading, so a further tick needs a further entry in the
  // list.
  size_t reads = 0;
  int oks = 0;
  std::thread monitor([&] {
    GetApiTraffic(
        samples, 7, "bm-mysql-metrics", ticks, [&] { return readings[reads++]; }, [&] { ++oks; });
  });
  const std::string p = "agents.bm_mysql_metrics.api.";
  // Sends one tick and waits for its sample; the tick's own time becomes the sample's timestamp,
  // so tick(100) gives 100.
  auto tick = [&](int second) {
    ticks.Send(task::TimePoint(seconds(second)));
    return *samples.Recv();
  };

  telemetry::Sample first = tick(100);
  EXPECT_EQ(first.Timestamp, 100u);
  EXPECT_EQ(first.Host, 7u);
  EXPECT_THAT(specimens(first),
              UnorderedElementsAre(Specimen{p + "total.req_count", 2, 'd'}, Specimen{p + "total.bytes_sent", 100, 'd'},
                                   Specimen{"agents.all.api.total.bytes_sent", 100, 'c'},
                                   Specimen{"agents.all.api.total.req_count", 2, 'c'},
                                   Specimen{p + "events.bytes_sent", 60, 'd'},
                                   Specimen{p + "query_samples.bytes_sent", 40, 'd'}));
  // Nothing new: no increments.
  EXPECT_THAT(specimens(tick(101)),
              UnorderedElementsAre(Specimen{p + "total.req_count", 2, 'd'}, Specimen{p + "total.bytes_sent", 100, 'd'},
                                   Specimen{p + "events.bytes_sent", 60, 'd'},
                                   Specimen{p + "query_samples.bytes_sent", 40, 'd'}));
  telemetry::Sample third = tick(102);
  EXPECT_EQ(third.Get("agents.all.api.total.bytes_sent"), (Specimen{"agents.all.api.total.bytes_sent", 50, 'c'}));
  EXPECT_EQ(third.Get("agents.all.api.total.req_count"), (Specimen{"agents.all.api.total.req_count", 1, 'c'}));

  // Closing the ticks is what lets the monitor return; without it the join would not end.
  ticks.Close();
  monitor.join();
  EXPECT_EQ(oks, 3);
}

}  // namespace
}  // namespace metricagent
