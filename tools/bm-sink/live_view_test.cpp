/*
 * Feeds a LiveView by hand and compares the whole text it writes to an in-memory file, with Tick
 * called explicitly in place of a timer.
 */
#include "tools/bm-sink/live_view.h"

#include <gtest/gtest.h>

#include "tools/bm-sink/mem_file.h"

namespace sink {
namespace {

TEST(LiveView, ShowsRatesOfCountersValuesOfGaugesAndEvents) {
  MemFile out;
  // The last metric is never observed, so it must not appear in any line.
  LiveView live(out.get(), {"mysql.status.questions", "mysql.status.threads_connected", "mysql.status.absent"});
  live.Observe({.host = 1, .ts = 100, .name = "mysql.status.questions", .type = 'd', .value = 1000});
  live.Observe({.host = 1, .ts = 100, .name = "mysql.status.threads_connected", .type = 'g', .value = 3});
  live.Observe({.host = 1, .ts = 100, .name = "mysql.status.other", .type = 'g', .value = 1});
  live.Tick(100);  // a counter seen once has no rate yet
  // Five more questions in two seconds give the 2.5/s below.
  live.Observe({.host = 1, .ts = 102, .name = "mysql.status.questions", .type = 'd', .value = 1005});
  live.Posted("POST", "/v2/queries/samples", R"([{"query":"2"},{"query":"3"}])");
  live.Posted("PUT", "/v2/queries", R"([{"id":"2","digest":"select ?"}])");
  // A body that does not parse adds nothing: the line shows the 2 samples of the valid request.
  live.Posted("POST", "/v2/queries/samples", "[cut short");
  // 3661 seconds is 01:01:01; the label comes from Tick's argument and not from the observations.
  live.Tick(3661);
  // The counts start again from zero, while the last rate and value are repeated.
  live.Tick(3662);  // nothing came in this second
  live.Posted("POST", "/v2/events", R"({"level": "info", "type": "Database Configuration Change", "message": "m"})");
  live.Posted("POST", "/v2/events", "not json");
  // Valid JSON, but posted to a path other than the events' one, so nothing is printed.
  live.Posted("POST", "/v2/asserts/asserts", R"({"level": "warn"})");
  std::fflush(out.get());
  EXPECT_EQ(out.Text(),
            "00:01:40      3 obs  threads_connected 3\n"
            "01:01:01      1 obs  questions 2.5/s  threads_connected 3  samples 2  digests 1\n"
            "01:01:02      0 obs  questions 2.5/s  threads_connected 3\n"
            "  event  info  Database Configuration Change: m\n");
}

}  // namespace
}  // namespace sink
