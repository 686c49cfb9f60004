/*
 * Holds the offline report to known results from three sides: hand-built entries whose sums can be
 * worked out, a captured server log with fixed counts, and one workload logged in several layouts.
 * The tests fill a Report through Add or AnalyzeLog and read it back mostly as parsed JSON, so
 * what they pin is the output and not the private sums. The log files are found through
 * BM_SLOWLOG_TESTDATA and BM_SERVERS_CORPUS, which the build has to define.
 */
#include "bm-mysql-metrics/slowlog/report.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace mysqlagent::slowlog {
namespace {

using namespace std::chrono;

parser::QueryEvent event(uint64_t id, milliseconds duration, std::string text) {
  parser::QueryEvent e;
  e.id = id;
  e.verb = "select";
  e.digest = "select ?";
  e.text = std::move(text);
  e.duration = duration;
  // The division is in whole milliseconds and rounds down: an entry of 19 ms gets a lock time of 1
  // ms, one below 10 ms gets none.
  e.lockTime = duration / 10;
  e.rowsExamined = 10;
  e.rowsSent = 1;
  return e;
}

TEST(ReportTest, RanksByTotalTimeWithP99AndTheSlowestExample) {
  Report report;
  // Query a sums to 1 + 2 + ... + 100 ms = 5.05 s over 100 entries and query b to 10 s over 10, so
  // b ranks first on time although a has ten times its count.
  for (int i = 1; i <= 100; ++i) report.Add(event(0xa, milliseconds(i), "select " + std::to_string(i)));
  for (int i = 0; i < 10; ++i) report.Add(event(0xb, seconds(1), "select slow"));
  const nlohmann::json j = nlohmann::json::parse(report.Json(1));
  ASSERT_EQ(j["queries"].size(), 1u);  // the top one only
  const nlohmann::json& top = j["queries"][0];
  EXPECT_EQ(top["query_id"], "000000000000000b");
  EXPECT_EQ(top["count"], 10);
  EXPECT_DOUBLE_EQ(top["total_time_s"].get<double>(), 10.0);
  EXPECT_DOUBLE_EQ(top["p99_latency_s"].get<double>(), 1.0);  // never above the slowest
  const nlohmann::json& totals = j["totals"];
  EXPECT_EQ(totals["count"], 110);
  EXPECT_EQ(totals["rows_examined"], 1100);
  EXPECT_EQ(totals["rows_sent"], 110);
  // The short entries give 10 * (1 + ... + 9) + 10 = 460 ms of lock time and the ten slow ones 100
  // ms each: 1.46 s together.
  EXPECT_NEAR(totals["lock_time_s"].get<double>(), 1.46, 1e-9);  // a tenth of each, in whole ms

  const nlohmann::json both = nlohmann::json::parse(report.Json(5));
  const nlohmann::json& second = both["queries"][1];
  EXPECT_EQ(second["example"], "select 100");  // its slowest execution
  // The 99th of the 100 latencies is 99 ms. A bucket spans a factor of 2^(1/8), about 1.09, so a
  // tolerance of 10% covers the rounding to a bucket.
  EXPECT_NEAR(second["p99_latency_s"].get<double>(), 0.099, 0.099 * 0.1);  // within a bucket's width
}

TEST(ReportTest, AnalyzesTheServersOwnLog) {
  const int fd = ::open(BM_SLOWLOG_TESTDATA "/mariadb-10.11.log", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Report report;
  ASSERT_TRUE(AnalyzeLog(digest::ProcessSettings(), fd, report));
  ::close(fd);
  const nlohmann::json j = nlohmann::json::parse(report.Json(100));
  EXPECT_EQ(j["totals"]["count"], 20);
  EXPECT_EQ(j["totals"]["queries"], 16);
  EXPECT_EQ(j["totals"]["lines"], 132);
  EXPECT_EQ(j["totals"]["seconds"], 4);  // 15:40:39, :41:02, :41:07 and the last, closed at the end
  EXPECT_EQ(j["queries"][0]["digest"], "create table if not exists t (id int primary key, v varchar(?))");
  // Just the heading is matched, which leaves the rest of the layout free to change; a failure
  // prints the whole text.
  EXPECT_NE(report.Text(3).find("# Query 1: 32a464f3f6ac8b40, database shop"), std::string::npos) << report.Text(3);
}

}  // namespace
}  // namespace mysqlagent::slowlog

namespace mysqlagent::slowlog {
namespace {

// Uses EXPECT and not ASSERT because a fatal gtest assertion needs a function that returns void.
// After a failed open it therefore carries on with the bad descriptor, and the test is marked as
// failed.
nlohmann::json reportOn(const std::string& corpusFile) {
  const int fd = ::open((std::string(BM_SERVERS_CORPUS) + "/" + corpusFile).c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << corpusFile;
  Report report;
  EXPECT_TRUE(AnalyzeLog(digest::ProcessSettings(), fd, report));
  ::close(fd);
  // A limit of 100 is far above the five queries of the workload, so none is cut from the
  // comparison.
  nlohmann::json j = nlohmann::json::parse(report.Json(100));
  j["totals"].erase("lines");  // what differs between the layouts: their size
  j["totals"].erase("bytes");
  return j;
}

// One workload as each server logs it, at its most verbose: the report is the one of the plain
// log, query by query.
TEST(ReportTest, EveryLayoutReportsAsThePlainLog) {
  const nlohmann::json plain = reportOn("mysql-8.0/slow-plain.log");
  // The baseline is pinned first: if the plain log came out empty, another layout that came out
  // empty too would compare equal.
  ASSERT_EQ(plain["totals"]["count"], 6);
  ASSERT_EQ(plain["queries"].size(), 5u);
  for (const char* file : {"mysql-8.0/slow-log-slow-extra.log", "percona-5.5/slow-verbosity-full.log",
                           "percona-5.7/slow-verbosity-full.log", "percona-8.0/slow-verbosity-full.log",
                           "mariadb-10.3/slow-query-plan-explain.log", "mariadb-10.6/slow-verbosity-all.log",
                           "mariadb-11.4/slow-verbosity-all.log"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(reportOn(file), plain);
  }
}

}  // namespace
}  // namespace mysqlagent::slowlog
