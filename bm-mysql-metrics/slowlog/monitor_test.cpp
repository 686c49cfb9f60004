#include "bm-mysql-metrics/slowlog/monitor.h"

#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "zarn-core/task/task.h"

namespace mysqlagent::slowlog {
namespace {

// The server's own log through the monitor, in batches as the follower sends them: one sample
// per second of the log, stamped with the end of that second, and every entry counted once.
TEST(SampleMetricsSLTest, TheServersLogBecomesOneSampleASecond) {
  std::ifstream file(BM_SLOWLOG_TESTDATA "/mariadb-10.11.log");
  std::stringstream text;
  text << file.rdbuf();
  std::string log = text.str();
  log.pop_back();  // the batch holds the lines without the last newline

  task::FakeClock clock;
  task::Chan<std::string> lines(4);
  task::Chan<telemetry::Sample> samples(16);
  task::Chan<task::TimePoint> ticks(1);
  checkin::Registry checkins;
  std::shared_ptr<checkin::State> state = checkins.StartWithTimeout("sampleMetricsSLTest", checkin::Duration::zero());
  metricagent::Checkpoint alive;
  base::Status run;
  task::Task monitor = task::Go("monitor", [&] {
    run = SampleMetricsSL({.lines = lines,
                           .samples = samples,
                           .normaliser = digest::ProcessSettings(),
                           .metrics = {},
                           .stats = {},
                           .ticks = ticks,
                           .checkin = *state,
                           .alive = alive,
                           .clock = &clock,
                           .gather = std::chrono::milliseconds(0)});
  });
  const size_t half = log.find("\n# Time: 270102 15:41:02");
  ASSERT_NE(half, std::string::npos);
  ASSERT_TRUE(lines.Send(log.substr(0, half)));
  ASSERT_TRUE(lines.Send(log.substr(half + 1)));
  lines.Close();
  monitor.Join();
  ASSERT_TRUE(run);
  samples.Close();

  std::map<uint32_t, double> queries;  // by second: the entries counted
  double affected = 0;
  while (std::optional<telemetry::Sample> s = samples.Recv()) {
    queries[s->Timestamp] = s->Get("host.totals.queries.tput").Value;
    affected += s->Get("host.totals.queries.affected_rows.tput").Value;
    // The log's Rows_sent is counted as affected rows, so it has no sent rows of its own.
    for (const auto& [name, specimen] : s->GetAll()) EXPECT_FALSE(name.ends_with(".rows_sent.tput")) << name;
  }
  EXPECT_EQ(affected, 4);  // the sum of the log's Rows_affected lines
  // The log's seconds 15:40:39 (12 entries), 15:40:51 (2), 15:41:02 (5) and 15:41:07 (1), the last
  // closed when the lines end.
  const std::map<uint32_t, double> want = {{1798904440, 12}, {1798904452, 2}, {1798904463, 5}, {1798904468, 1}};
  EXPECT_EQ(queries, want);
  EXPECT_EQ(state->Get(), "OK");
}

}  // namespace
}  // namespace mysqlagent::slowlog
