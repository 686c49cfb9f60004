// The slow-log reader on the private MariaDB's own slow log (long_query_time 0): the counts per
// query against a known workload and against pt-query-digest on the same log, the same at the
// server's most verbose logging, and the follower through the server's own log rotation.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bm-mysql-metrics/slowlog/follow.h"
#include "bm-mysql-metrics/slowlog/parser/parser.h"
#include "bm-mysql-metrics/slowlog/report.h"
#include "tests/integration/private_mariadb.h"
#include "tests/support/temp_dir.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"
#include "zarn-core/task/select.h"
#include "zarn-core/task/task.h"

namespace {

namespace fs = std::filesystem;
namespace sl = mysqlagent::slowlog;

// Server owns a server of its own whose every statement goes to `log`.
struct Server {
  std::unique_ptr<testdb::PrivateMariaDB> db;
  testsupport::TempDir dir;
  fs::path log = dir.Path() / "slow.log";

  explicit Server(std::string_view verbosity = "") {
    auto started = testdb::PrivateMariaDB::Start();
    if (!started) throw std::runtime_error(started.error().Message());
    db = std::move(*started);
    Exec("CREATE DATABASE IF NOT EXISTS slowlog_test; CREATE TABLE IF NOT EXISTS slowlog_test.t "
         "(id INT PRIMARY KEY, v VARCHAR(20))");
    Exec(
        fmt::format("SET GLOBAL slow_query_log_file = '{}'; SET GLOBAL long_query_time = 0; "
                    "SET GLOBAL log_slow_verbosity = '{}'; SET GLOBAL log_output = 'FILE'; "
                    "SET GLOBAL slow_query_log = 1",
                    log.string(), verbosity));
  }
  void Exec(const std::string& sql) const {
    base::Status s = db->ExecBatch(sql);
    if (!s) throw std::runtime_error(s.error().Message());
  }
};

// The workload: each family a known number of times, several statements per request.
std::map<uint64_t, uint64_t> runWorkload(const Server& server) {
  const std::vector<std::pair<std::string, int>> families = {
      {"INSERT INTO slowlog_test.t VALUES ({0}, 'v{0}')", 300},
      {"SELECT v FROM slowlog_test.t WHERE id = {0}", 500},
      {"UPDATE slowlog_test.t SET v = 'w' WHERE id = {0}", 200},
      {"SELECT COUNT(*) FROM slowlog_test.t WHERE id > {0}", 100},
  };
  std::map<uint64_t, uint64_t> want;
  for (const auto& [format, times] : families) {
    want[digest::QueryId(
        digest::mysql::Digest(digest::ProcessSettings(), fmt::format(fmt::runtime(format), 1)).digest)] +=
        uint64_t(times);
    for (int i = 0; i < times; i += 10) {
      std::string batch;
      for (int j = i; j < std::min(times, i + 10); ++j) batch += fmt::format(fmt::runtime(format), j) + ";";
      server.Exec(batch);
    }
  }
  return want;
}

// countsPerQuery reads the server's log as bm-digest does: the count of each query ID.
std::map<uint64_t, uint64_t> countsPerQuery(const Server& server) {
  sl::Report report;
  const int fd = ::open(server.log.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(sl::AnalyzeLog(digest::ProcessSettings(), fd, report));
  ::close(fd);
  std::map<uint64_t, uint64_t> got;
  const nlohmann::json j = nlohmann::json::parse(report.Json(1000));
  for (const nlohmann::json& q : j["queries"]) {
    got[std::stoull(q["query_id"].get<std::string>(), nullptr, 16)] = q["count"].get<uint64_t>();
  }
  return got;
}

std::vector<uint64_t> sorted(std::vector<uint64_t> v) {
  std::ranges::sort(v);
  return v;
}

TEST(SlowLogTest, CountsPerQueryMatchTheWorkloadAndPtQueryDigest) {
  Server server;
  const std::map<uint64_t, uint64_t> want = runWorkload(server);
  server.Exec("SET GLOBAL slow_query_log = 0");

  std::map<uint64_t, uint64_t> got = countsPerQuery(server);
  std::vector<uint64_t> ourCounts;
  for (const auto& [id, count] : got) ourCounts.push_back(count);
  for (const auto& [id, count] : want) EXPECT_EQ(got[id], count) << fmt::format("{:016x}", id);

  if (std::system("command -v pt-query-digest >/dev/null") != 0) GTEST_SKIP() << "pt-query-digest not installed";
  const std::string command =
      fmt::format("pt-query-digest --output json --limit 100% '{}' 2>/dev/null", server.log.string());
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  ASSERT_TRUE(pipe);
  std::string text;
  char buffer[65536];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) text.append(buffer, n);
  const nlohmann::json theirs = nlohmann::json::parse(text);
  std::vector<uint64_t> theirCounts;
  for (const nlohmann::json& c : theirs["classes"]) theirCounts.push_back(c["query_count"].get<uint64_t>());
  EXPECT_EQ(sorted(ourCounts), sorted(theirCounts));
}

// Every field, plan and warning the server can log beside each statement leaves the counts as
// they are.
TEST(SlowLogTest, CountsPerQueryAtTheMostVerboseLogging) {
  Server server("query_plan,explain,innodb,engine,warnings,full");
  const std::map<uint64_t, uint64_t> want = runWorkload(server);
  server.Exec("SET GLOBAL slow_query_log = 0");
  std::map<uint64_t, uint64_t> got = countsPerQuery(server);
  for (const auto& [id, count] : want) EXPECT_EQ(got[id], count) << fmt::format("{:016x}", id);
}

// The server reopens its log on FLUSH SLOW LOGS: the follower reads the old file to its end,
// then the new one, and no statement is lost or read twice.
TEST(SlowLogTest, FollowsTheServersLogRotation) {
  Server server;
  task::Chan<std::string> lines(1024);
  task::Notice stop;
  task::Task follower = task::Go("follow", [&] {
    (void)sl::FollowFile({.path = server.log.string(), .lines = lines, .stop = &stop, .fromStart = true,
                          .poll = std::chrono::milliseconds(5)});
  });
  std::map<std::string, int> seen;
  sl::parser::Parser parser(digest::ProcessSettings(), [&](sl::parser::EventPtr e) {
    if (e->text.starts_with("SELECT 'marker")) ++seen[e->text];
  });
  auto readUntil = [&](const std::string& text) {
    const auto deadline = task::RealClock().SteadyNow() + std::chrono::seconds(20);
    while (seen[text] == 0) {
      auto r = task::Select(task::OnRecv(lines), task::Until(task::RealClock(), deadline));
      if (r.index != 0 || r.closed) return false;
      sl::ForEachLine(r.Received<0>(), [&](std::string_view line) { parser.Line(line); });
      // An entry completes at the next header: each marker is followed by another statement.
    }
    return true;
  };
  for (int i = 0; i < 50; ++i) server.Exec(fmt::format("SELECT 'marker {}'; SELECT 1", i));
  fs::rename(server.log, server.log.string() + ".1");
  for (int i = 50; i < 60; ++i) server.Exec(fmt::format("SELECT 'marker {}'", i));  // still the old file
  server.Exec("FLUSH SLOW LOGS");
  for (int i = 60; i < 100; ++i) server.Exec(fmt::format("SELECT 'marker {}'; SELECT 1", i));
  EXPECT_TRUE(readUntil("SELECT 'marker 99'"));
  stop.Close();
  follower.Join();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(seen[fmt::format("SELECT 'marker {}'", i)], 1) << i;
}

}  // namespace
