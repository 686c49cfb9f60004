// The connection loop with the MySQL driver against a MariaDB server of its own: credentials
// from a credentials file, and a server that comes back while the loop waits.
#include "zarn-agents/metricagent/connect_loop.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bm-mysql-metrics/session/driver.h"
#include "tests/integration/private_mariadb.h"
#include "tests/support/process_helpers.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/task/task.h"

namespace metricagent {
namespace {

// NoStoredCredentials is a service that has no credentials for the host (404) and takes asserts.
class NoStoredCredentials final : public ConnectApi {
 public:
  api::Answer<api::StringMap> GetCredentials(uint64_t, std::string_view) override {
    api::Answer<api::StringMap> answer;
    // The 404 is set in both the response and the error, so a caller that checks either one sees
    // it.
    answer.response.emplace(404, "404 Not Found");
    answer.status = base::Err("HTTP Status Code: 404 Not Found", 404);
    return answer;
  }
  api::Reply SetCredentials(uint64_t, std::string_view, const api::StringMap&) override {
    // ADD_FAILURE marks the test failed without stopping it, so the loop still gets a reply and
    // the later expectations run.
    ADD_FAILURE() << "no monitoring user is created from file credentials";
    return {};
  }
  api::Reply CreateAsserts(const std::vector<api::Assert>& list) override {
    // The loop may report from a background task while the test polls Messages(), so both take the
    // lock.
    base::MutexLock lock(mu_);
    for (const api::Assert& a : list) messages_.push_back(a.Message);
    return {};
  }
  std::vector<std::string> Messages() {
    base::MutexLock lock(mu_);
    return messages_;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> messages_ GUARDED_BY(mu_);
};

TEST(ConnectLoopOnMariaDB, ConnectsFromTheFileAndPicksUpARestartedServer) {
  base::Result<std::unique_ptr<testdb::PrivateMariaDB>> started = testdb::PrivateMariaDB::Start();
  ASSERT_TRUE(started) << started.error().Message();
  testdb::PrivateMariaDB& db = **started;
  const std::string endpoint = fmt::format("{}:{}", db.host(), db.port());
  const std::string path = ::testing::TempDir() + "connect_loop_it_" + std::to_string(::getpid()) + ".json";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the loop reads it. The doubled braces are fmt escapes: the result has the form {"host:port":
  // {"user": "...", "pass": "..."}}, keyed by the same endpoint that is passed as the binding.
  std::ofstream(path) << fmt::format(R"({{"{}": {{"user": "{}", "pass": "{}"}}}})", endpoint, db.user(), db.password());

  mysqlagent::session::Driver driver(
      {.query_comment_prefix = "/*bmopts=sampleexplain*/ ", .custom_dsn_attributes = ""});
  NoStoredCredentials api;
  // Waits on this clock end only when the test advances it, which lets the test restart the server
  // between two attempts.
  task::FakeClock clock;
  checkin::Registry checkins(clock);
  ConnectionLoop loop(driver, api,
                      {.host_id = 1,
                       .fetch_config = true,
                       .binding = endpoint,
                       .credentials_file = path,
                       .checkins = &checkins,
                       .clock = &clock,
                       .uptime_seconds = [] { return uint64_t{1000}; }});
  task::Notice cancel;

  // The pointer form of any_cast yields null instead of throwing when db is empty or holds another
  // type, so a missing pool shows up as a failed assertion.
  const auto poolOf = [](const Connection& c) {
    auto* pool = std::any_cast<std::shared_ptr<mysql::Pool>>(&c.db);
    return pool ? *pool : nullptr;
  };

  Connection first = loop.ConnectToDB({}, cancel);
  std::shared_ptr<mysql::Pool> pool = poolOf(first);
  ASSERT_TRUE(pool);
  EXPECT_EQ(common::Get(first.creds, "user"), db.user());
  EXPECT_EQ(common::Get(first.creds, "source"), "file");
  ASSERT_TRUE(pool->QueryRow("SELECT 1"));

  ASSERT_TRUE(db.Stop());
  Connection second;
  task::Task run = task::Go("connect", [&] { second = loop.ConnectToDB({}, cancel); });
  // Waiting for the sleeper must come before the restart: otherwise the first attempt could find
  // the server up again, and the failure message expected below would never be sent.
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the first cycle failed; the next one waits
  ASSERT_TRUE(db.Restart());
  clock.Advance(std::chrono::seconds(5));
  run.Join();
  // Removed only after the join, since the retry may still need the credentials.
  std::remove(path.c_str());

  std::shared_ptr<mysql::Pool> again = poolOf(second);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->QueryRow("SELECT 1"));
  // The loop reports a success to the service in the background.
  EXPECT_TRUE(testproc::Eventually([&] { return api.Messages().size() >= 3; }));
  // ElementsAre fixes order and count: one success from the first call, then one failure and one
  // success from the second.
  EXPECT_THAT(
      api.Messages(),
      ::testing::ElementsAre("Connected to the database successfully.",
                             ::testing::StartsWith("Could not connect to database using provided file credentials: "),
                             "Connected to the database successfully."));
  EXPECT_EQ(checkins.Status("connectToDB"), "ExitedOK");
}

}  // namespace
}  // namespace metricagent
