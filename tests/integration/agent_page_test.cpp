// The real agent watching the private MariaDB, with the real sink standing in for the aggregator
// and the service, run the way the demo runs them: the first page the sink draws in headless
// Chromium holds no check-in in error, and a deadlock made on the server shows on the events list
// with both of its statements.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/integration/browser.h"
#include "tests/integration/private_mariadb.h"
#include "tests/support/process_helpers.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kToken = "page-t0ken";

class AgentPage : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = testproc::Spawn(BM_SINK_PROGRAM,
                            {"--unix", (dir_ / "sock").string(), "--http", "0", "--token", kToken, "--pid-file",
                             (dir_ / "sink.pid").string()},
                            {.err = dir_ / "sink.err"});
    port_ = testproc::SinkHttpPort(dir_ / "sink.pid", dir_ / "sink.err");
    ASSERT_GT(port_, 0) << testproc::ReadFile(dir_ / "sink.err");
    fs::create_directories(dir_ / "log");
    agent_ = testproc::Spawn(
        BM_AGENT_BINARY,
        {"--host-id=1", std::string("--api-token=") + kToken, "--api-uri=http://127.0.0.1:" + std::to_string(port_),
         testdb::WriteCredentialsFile(dir_ / "creds.json", *testdb::PrivateMariaDB::Shared()),
         "--enable-perf-schema=true", "--show-innodb-status=2", "--log-type=stderr",
         "--log-dir=" + (dir_ / "log").string(), "--lock-dir=" + (dir_ / "lock").string(), "--run-dir=" + dir_.string(),
         "--aggr-uri=" + (dir_ / "sock").string()},
        {.err = dir_ / "agent.err"}, {"__BM_SUPERVISOR"});
    ASSERT_GT(agent_, 0);
  }

  void TearDown() override {
    if (agent_ > 0) {
      kill(agent_, SIGTERM);
      EXPECT_EQ(testbrowser::WaitFor(agent_, 30s), 0) << Log();
    }
    if (sink_ > 0) {
      kill(sink_, SIGTERM);
      testbrowser::WaitFor(sink_, 10s);
    }
  }

  json Live() const {
    httplib::Client client("127.0.0.1", port_);
    auto answer = client.Get("/live.json");
    return answer && answer->status == 200 ? json::parse(answer->body) : json::object();
  }

  std::string Log() const { return testproc::ReadFile(dir_ / "agent.err"); }

  testsupport::TempDir tmp_{"bm-ap"};
  const fs::path dir_ = tmp_.Path();
  int port_ = 0;
  pid_t sink_ = -1, agent_ = -1;
};

TEST_F(AgentPage, TheFirstPageHasNoCheckinInErrorAndADeadlockShowsBothStatements) {
  const fs::path chromium = testbrowser::OnPath("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium (Debian's chromium package) is not installed";
  testdb::PrivateMariaDB* server = testdb::PrivateMariaDB::Shared();
  ASSERT_TRUE(
      server->ExecBatch("DROP DATABASE IF EXISTS bm_page; CREATE DATABASE bm_page;"
                        "CREATE TABLE bm_page.t (id INT PRIMARY KEY, v INT) ENGINE=InnoDB;"
                        "INSERT INTO bm_page.t VALUES (1, 0), (2, 0)"));
  // The first check-in comes once the agent is connected; the InnoDB status task has read once.
  ASSERT_TRUE(testproc::Eventually([&] { return !Live()["checkins"].empty(); }, 60s)) << Log();
  ASSERT_TRUE(testproc::Eventually(
      [&] { return Live()["panels"].dump().find("innodb.checkpoint_distance_bytes") != std::string::npos; }, 30s))
      << Log();

  // Two sessions take the two rows in opposite order with two different statements.
  auto session = [&](const std::string& first, const std::string& second) {
    return std::thread([server, first, second] {
      (void)server->ExecBatch(fmt::format("BEGIN; {}; DO SLEEP(1); {}; COMMIT", first, second));
    });
  };
  std::thread one = session("UPDATE bm_page.t SET v=v+1 WHERE id=1", "UPDATE bm_page.t SET v=v+1 WHERE id=2");
  std::this_thread::sleep_for(200ms);
  std::thread two = session("DELETE FROM bm_page.t WHERE id=2", "DELETE FROM bm_page.t WHERE id=1");
  one.join();
  two.join();

  // The event names both queries, and the sink has both digests.
  ASSERT_TRUE(testproc::Eventually(
      [&] {
        const json live = Live();
        for (const json& e : live["events"]) {
          if (e["type"] != "MySQL deadlock") continue;
          const json& q = e["queries"];
          return q.size() == 2 && !q[0]["digest"].is_null() && !q[1]["digest"].is_null();
        }
        return false;
      },
      60s))
      << Live()["events"].dump() << "\n"
      << Log();

  // A check-in after the first, which the agent sends before its tasks have reported, has a task
  // that reads OK (the next comes at the agent's check-in minute).
  ASSERT_TRUE(testproc::Eventually(
      [&] {
        const json live = Live();
        for (const json& c : live["checkins"]) {
          for (const json& t : c["tasks"]) {
            if (t["status"] == "OK") return true;
          }
        }
        return false;
      },
      90s))
      << Live()["checkins"].dump() << "\n"
      << Log();
  const std::string dom =
      testbrowser::DumpDom(chromium, "http://127.0.0.1:" + std::to_string(port_) + "/", dir_, "page");
  const size_t deadlock = dom.find("was killed due to a deadlock with query");
  ASSERT_NE(deadlock, std::string::npos) << dom;
  const std::string row = dom.substr(deadlock, dom.find("</tr>", deadlock) - deadlock);
  EXPECT_NE(row.find("update bm_page.t set v=v + ? where id=?"), std::string::npos) << row;
  EXPECT_NE(row.find("delete from bm_page.t where id=?"), std::string::npos) << row;
  // No check-in in error on the page.
  ASSERT_NE(dom.find("<tr class=\"state-OK\">"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<tr class=\"state-Error\">"), std::string::npos) << dom;
}

}  // namespace
