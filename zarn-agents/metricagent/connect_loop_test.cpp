#include "zarn-agents/metricagent/connect_loop.h"

#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "tests/support/temp_dir.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/task/task.h"

namespace metricagent {
namespace {

using std::chrono::seconds;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// An API answer: a status code (0: no response came back), the credentials and their type.
struct Fetch {
  // The defaults describe a successful answer with no credentials, which makes the loop use the
  // caller's defaults when there is no file.
  int status = 200;
  api::StringMap creds = {};
  std::string type = "";
};

// FakeApi answers credential fetches from a script (its last entry repeats) and records what the
// loop sent, with the fake clock's time of each fetch.
class FakeApi final : public ConnectApi {
 public:
  explicit FakeApi(task::Clock& clock) : clock_(clock) {}

  api::Answer<api::StringMap> GetCredentials(uint64_t, std::string_view type) override {
    if (hang) hang->Wait();
    base::MutexLock lock(mu_);
    EXPECT_EQ(type, "mysql");
    fetchTimes.push_back(clock_.Now());
    const Fetch f = fetches.size() > 1 ? pop() : fetches.front();
    api::Answer<api::StringMap> answer;
    if (f.status != 0) {
      answer.response.emplace(f.status, std::to_string(f.status),
                              api::ApiResponse::HeaderMap{{"X-Bm-Meta-Credential-Type", {f.type}}});
    }
    if (f.status == 0) {
      answer.status = base::Err("dial tcp: connection refused");
    } else if (f.status != 200) {
      answer.status = base::Err(fmt::format("HTTP Status Code: {}", f.status), f.status);
    } else {
      answer.value = f.creds;
    }
    return answer;
  }

  api::Reply SetCredentials(uint64_t, std::string_view, const api::StringMap& values) override {
    base::MutexLock lock(mu_);
    stored.push_back(values);
    // The call itself succeeds whatever the code, so a test can show that the loop checks the code
    // as well.
    return {.response = api::ApiResponse(storeStatus, "status"), .status = {}};
  }

  api::Reply CreateAsserts(const std::vector<api::Assert>& list) override {
    base::MutexLock lock(mu_);
    asserts.insert(asserts.end(), list.begin(), list.end());
    return {};
  }

  size_t FetchCount() {
    base::MutexLock lock(mu_);
    return fetchTimes.size();
  }

  // Returns a copy taken under the lock, so a caller may trim it freely.
  std::vector<api::Assert> Asserts() {
    base::MutexLock lock(mu_);
    return asserts;
  }

  // Scripted before the loop runs; read after it ended.
  std::deque<Fetch> fetches = {Fetch{}};
  std::shared_ptr<task::Notice> hang;  // when set, every fetch waits for it to close
  int storeStatus = 200;
  std::vector<task::TimePoint> fetchTimes;
  std::vector<api::StringMap> stored;

 private:
  Fetch pop() {
    Fetch f = fetches.front();
    fetches.pop_front();
    return f;
  }

  task::Clock& clock_;
  base::Mutex mu_;
  std::vector<api::Assert> asserts GUARDED_BY(mu_);
};

// FakeConnector connects once `connectAfter` attempts have failed, and hands out `monitor` as
// the created user, or fails to create it.
class FakeConnector final : public Connector {
 public:
  std::string HostType() const override { return "mysql"; }

  base::Result<Credentials> SetupUser(const Credentials& root, const std::string&) override {
    base::MutexLock lock(mu_);
    roots.push_back(root);
    if (!monitor) return base::Err("Access denied for user 'root'");
    return *monitor;
  }

  ConnectAttempt TryConnecting(const Credentials& creds, const std::string&) override {
    base::MutexLock lock(mu_);
    tried.push_back(creds);
    // The current attempt is already counted: with connectAfter 1, attempt 1 fails (1 <= 1) and
    // attempt 2 connects.
    if (static_cast<int>(tried.size()) <= connectAfter)
      return {.db = {}, .first_error = base::Error("Access denied"), .creds = {}};
    // Any value will do as the handle, since the loop looks only at whether one is there.
    return {.db = 42, .first_error = {}, .creds = creds};
  }

  std::vector<Credentials> Tried() {
    base::MutexLock lock(mu_);
    return tried;
  }

  int connectAfter = 0;
  std::optional<Credentials> monitor;
  std::vector<Credentials> roots;

 private:
  base::Mutex mu_;
  std::vector<Credentials> tried GUARDED_BY(mu_);
};

class ConnectLoopTest : public ::testing::Test {
 protected:
  // Call it after WriteCredsFile, whose path it copies. The uptime is read through the fixture at
  // each call, so changing it later still has effect.
  ConnectionLoop::Settings settings() {
    return {.host_id = 7,
            .fetch_config = true,
            .binding = "db1:3306",
            .credentials_file = credsFile,
            .db_feature = feature,
            .checkins = &checkins,
            .clock = &clock,
            .uptime_seconds = [this] { return uptime; }};
  }

  void WriteCredsFile(const std::string& text) {
    credsFile = (dir.Path() / "credentials.json").string();
    std::ofstream(credsFile) << text;
    std::filesystem::permissions(credsFile, std::filesystem::perms::owner_read);  // as it should be
  }

  // Connect runs the loop in a task, moving the clock on by `waits` whenever the loop is parked
  // on it, and returns what the loop returned.
  Connection Connect(const std::vector<seconds>& waits = {}, const Credentials& defaults = {}) {
    ConnectionLoop loop(connector, api, settings());
    Connection out;
    task::Task run = task::Go("connect", [&] { out = loop.ConnectToDB(defaults, cancel); });
    for (seconds wait : waits) {
      // Time may move only once the loop is parked: moved earlier, the deadline would be counted
      // from the later time and nothing would wake the loop.
      EXPECT_TRUE(clock.WaitForSleepers(1));
      clock.Advance(wait);
    }
    run.Join();
    return out;
  }

  std::vector<seconds> FetchOffsets() const {
    std::vector<seconds> out;
    for (task::TimePoint t : api.fetchTimes) out.push_back(std::chrono::duration_cast<seconds>(t - start));
    return out;
  }

  task::FakeClock clock;
  const task::TimePoint start = clock.Now();
  FakeApi api{clock};
  FakeConnector connector;
  checkin::Registry checkins{clock};
  features::Registry featureRegistry{clock};
  std::shared_ptr<features::Feature> feature = featureRegistry.Register("DB Connection", "DB Connection");
  task::Notice cancel;
  uint64_t uptime = 1000;
  testsupport::DeathTestDir dir{"connect_loop"};  // holds the credentials file
  std::string credsFile;
};

TEST_F(ConnectLoopTest, ApiFailuresBackOffAndAreReportedOnce) {
  testsupport::CapturedLog log(logging::kInfo);
  // Without file credentials a 500 or a missing response keeps the loop fetching, so all four
  // answers are needed before the first connection attempt.
  api.fetches = {{.status = 500}, {.status = 500}, {.status = 0}, {.creds = {{"user", "u"}, {"pass", "hunter2"}}}};
  Connection c = Connect({seconds(5), seconds(10), seconds(30)});

  ASSERT_TRUE(c.db.has_value());
  EXPECT_THAT(FetchOffsets(), ElementsAre(seconds(0), seconds(5), seconds(15), seconds(45)));
  // Sticky and rate-limited: the second 500 is the same error, the refused dial a new one.
  EXPECT_THAT(log.Lines(),
              Contains("[WARN] ConnectToDB: HTTP 500 can't get credentials: HTTP Status Code: 500").Times(1));
  EXPECT_THAT(log.Lines(), Contains("[WARN] ConnectToDB: dial tcp: connection refused"));
  // The type was left empty and the API sent no "db", yet both bookkeeping keys are there.
  EXPECT_THAT(connector.Tried(),
              ElementsAre(Credentials{{"pass", "hunter2"}, {"source", ""}, {"source_db", ""}, {"user", "u"}}));
}

TEST_F(ConnectLoopTest, BackOffStaysAtItsLastStep) {
  // With no file to fall back on, this never leaves the fetch loop, so the connector is not asked
  // at all.
  api.fetches = {{.status = 500}};
  connector.connectAfter = 0;
  ConnectionLoop loop(connector, api, settings());
  task::Task run = task::Go("connect", [&] { loop.ConnectToDB({}, cancel); });
  for (int wait : {5, 10, 30, 61, 61}) {
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(seconds(wait));
  }
  // Parked a sixth time, so the cancel has to end a running wait rather than be seen before one
  // starts.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel.Close();  // ends the wait at once
  run.Join();
  // The fourth wait reaches the last step and the fifth repeats it: 45 + 61 = 106, 106 + 61 = 167.
  EXPECT_THAT(FetchOffsets(),
              ElementsAre(seconds(0), seconds(5), seconds(15), seconds(45), seconds(106), seconds(167)));
  // Cancelled inside the first cycle's fetch loop: the state never left "Started".
  EXPECT_EQ(checkins.Status("connectToDB"), "ExitedOK");
}

TEST_F(ConnectLoopTest, NotFoundWithoutFileUsesTheDefaults) {
  testsupport::CapturedLog log(logging::kInfo);
  api.fetches = {{.status = 404}};
  // No waits are given: a 404 ends the fetches after one, and the cycle goes on at once.
  Connection c = Connect({}, {{"user", "fallback"}});
  ASSERT_TRUE(c.db.has_value());
  EXPECT_EQ(api.fetchTimes.size(), 1u);
  // The defaults are handed on as they are, without "source" or "source_db".
  EXPECT_THAT(connector.Tried(), ElementsAre(Credentials{{"user", "fallback"}}));
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("ConnectToDB: HTTP 404 can't get credentials")).Times(1));
}

TEST_F(ConnectLoopTest, FileValuesOverrideApiValuesKeyByKey) {
  // Debug level, so that the line with the base credentials is captured and searched for passwords
  // too.
  testsupport::CapturedLog log(logging::kDebug);
  // The binding db1:3306 picks up "*:*"; the second entry applies only because the API names that
  // host and port.
  WriteCredsFile(R"({"*:*": {"user": "fileuser", "pass": "filepass"}, "10.0.0.9:3307": {"db": "filedb"}})");
  api.fetches = {
      {.creds = {{"host", "10.0.0.9"}, {"port", "3307"}, {"user", "apiuser"}, {"pass", "apipass"}, {"db", "apidb"}},
       .type = "monitor"}};
  Connection c = Connect();

  ASSERT_TRUE(c.db.has_value());
  // user and pass come from the wildcard entry, db from the host entry, host and port from the
  // API; source_db still holds the API's db.
  EXPECT_EQ(c.creds, (Credentials{{"db", "filedb"},
                                  {"host", "10.0.0.9"},
                                  {"pass", "filepass"},
                                  {"port", "3307"},
                                  {"source", "file"},
                                  {"source_db", "apidb"},
                                  {"user", "fileuser"}}));
  EXPECT_THAT(log.Lines(),
              Contains("[INFO] credentials sources: [file] 2 credentials, [file] binding db1:3306 "
                       "matches (pass,user), [api] monitor (db,host,pass,port,user), [file] API 10.0.0.9:3307 "
                       "matches (db)"));
  for (const std::string& line : log.Lines()) {
    EXPECT_THAT(line, AllOf(Not(HasSubstr("filepass")), Not(HasSubstr("apipass"))));
  }
  EXPECT_THAT(log.Lines(), Contains(HasSubstr(R"(base credentials: map[string]string{"db":"filedb", )")));
}

TEST_F(ConnectLoopTest, NotFoundWithFileCredentialsIsNoError) {
  testsupport::CapturedLog log(logging::kInfo);
  // A file without host:port keys applies to the binding as well.
  WriteCredsFile(R"({"user": "u"})");
  api.fetches = {{.status = 404}};
  Connection c = Connect();
  ASSERT_TRUE(c.db.has_value());
  EXPECT_THAT(connector.Tried(), ElementsAre(Credentials{{"source", "file"}, {"user", "u"}}));
  EXPECT_THAT(log.Lines(), Contains("[INFO] credentials sources: [file] 1 credentials, [file] binding db1:3306 "
                                    "matches (user), [api] no creds"));
  EXPECT_THAT(log.Lines(), Not(Contains(HasSubstr("ConnectToDB:"))));
}

TEST_F(ConnectLoopTest, FailingServiceDoesNotHoldBackFileCredentials) {
  const struct {
    int status;
    std::string logged;
  } cases[] = {
      {500, "[WARN] ConnectToDB: HTTP 500 can't get credentials: HTTP Status Code: 500"},
      {401, "[WARN] ConnectToDB: HTTP 401 can't get credentials: HTTP Status Code: 401"},
      {302, "[WARN] ConnectToDB: HTTP 302 can't get credentials: HTTP Status Code: 302"},
      {0, "[WARN] ConnectToDB: dial tcp: connection refused"},  // no answer at all
  };
  WriteCredsFile(R"({"user": "u", "pass": "p"})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    testsupport::CapturedLog log(logging::kInfo);
    // Fresh fakes for each case, as attempts and fetches are counted from zero; the clock is
    // shared and runs on, hence caseStart.
    FakeConnector caseConnector;
    caseConnector.connectAfter = 1;  // the first cycle fails: the service is asked again
    FakeApi caseApi(clock);
    caseApi.fetches = {{.status = c.status}};
    const task::TimePoint caseStart = clock.Now();
    ConnectionLoop loop(caseConnector, caseApi, settings());
    Connection out;
    task::Task run = task::Go("connect", [&] { out = loop.ConnectToDB({}, cancel); });
    // By now the first cycle has fetched and failed to connect with the file's credentials, and
    // the loop waits 5 s before its second fetch.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(seconds(5));
    run.Join();

    ASSERT_TRUE(out.db.has_value());
    ASSERT_EQ(caseApi.fetchTimes.size(), 2u);
    EXPECT_EQ(caseApi.fetchTimes[1] - caseStart, seconds(5));
    const Credentials fromFile{{"pass", "p"}, {"source", "file"}, {"user", "u"}};
    EXPECT_THAT(caseConnector.Tried(), ElementsAre(fromFile, fromFile));
    // Both fetches fail alike, but the error is remembered across the cycles and logged once.
    EXPECT_THAT(log.Lines(), Contains(c.logged).Times(1));
  }
}

// A service that does not answer holds no cycle when the file says where and as whom to
// connect: the first cycle goes with the file, and the answer joins the first cycle after it.
TEST_F(ConnectLoopTest, CompleteFileCredentialsDoNotWaitForTheService) {
  WriteCredsFile(R"({"host": "db1", "user": "u"})");
  api.hang = std::make_shared<task::Notice>();
  api.fetches = {{.creds = {{"user", "apiuser"}, {"sslCA", "/ca.pem"}}, .type = "monitor"}};
  connector.connectAfter = 1;
  {
    ConnectionLoop loop(connector, api, settings());
    Connection out;
    task::Task run = task::Go("connect", [&] { out = loop.ConnectToDB({}, cancel); });
    ASSERT_TRUE(clock.WaitForSleepers(1));  // the first cycle failed, the fetch still hangs
    api.hang->Close();
    while (api.FetchCount() == 0) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the fetch task hands its answer over
    clock.Advance(seconds(5));
    run.Join();
    ASSERT_TRUE(out.db.has_value());
  }
  const Credentials fromFile{{"host", "db1"}, {"source", "file"}, {"user", "u"}};
  EXPECT_THAT(
      connector.Tried(),
      ElementsAre(
          fromFile,
          Credentials{{"host", "db1"}, {"source", "file"}, {"source_db", ""}, {"sslCA", "/ca.pem"}, {"user", "u"}}));
}

TEST_F(ConnectLoopTest, MalformedFileIsReportedAndTheApiUsed) {
  testsupport::CapturedLog log(logging::kInfo);
  // The key "db1" lacks a port, which fails the file; the reason goes into the list of sources.
  WriteCredsFile(R"({"db1": {"user": "u"}})");
  api.fetches = {{.creds = {{"user", "apiuser"}}, .type = "t"}};
  Connection c = Connect();
  ASSERT_TRUE(c.db.has_value());
  EXPECT_EQ(common::Get(c.creds, "user"), "apiuser");
  EXPECT_THAT(log.Lines(), Contains("[INFO] credentials sources: [file] credentials file " + credsFile +
                                    R"(: invalid host:port "db1" (expected ':'), [api] t (user))"));
}

TEST_F(ConnectLoopTest, RootCredentialsCreateAndStoreAMonitoringUser) {
  api.fetches = {{.creds = {{"user", "root"}, {"pass", "rootpass"}, {"root", "true"}}, .type = "admin"}};
  connector.monitor = Credentials{{"user", "brindlemoss"}, {"pass", "generated"}};
  Connection c = Connect();

  ASSERT_TRUE(c.db.has_value());
  ASSERT_EQ(connector.roots.size(), 1u);
  EXPECT_EQ(common::Get(connector.roots[0], "source"), "admin");
  EXPECT_THAT(api.stored, ElementsAre(api::StringMap{{"user", "brindlemoss"}, {"pass", "generated"}}));
  // An exact match, so "root" and the administrator's password are no longer in what the loop
  // connects with.
  EXPECT_THAT(connector.Tried(), ElementsAre(*connector.monitor));
}

TEST_F(ConnectLoopTest, RootCredentialsFromTheEnvironmentAreUsedAsTheyAre) {
  // The type becomes "source", and "environment" there skips the set-up in spite of root being
  // true.
  api.fetches = {{.creds = {{"user", "root"}, {"root", "true"}}, .type = "environment"}};
  Connection c = Connect();
  ASSERT_TRUE(c.db.has_value());
  EXPECT_THAT(connector.roots, IsEmpty());
  EXPECT_EQ(common::Get(connector.Tried().at(0), "user"), "root");
}

TEST_F(ConnectLoopTest, ConnectionFailureAssertsAfterTheQuietStart) {
  struct Case {
    uint64_t uptime;
    std::optional<Fetch> fetch;  // none: 404, no credentials
    std::string message;         // empty: no assert
  };
  const Case cases[] = {
      {100, std::nullopt, ""},
      {301, std::nullopt, "Did not find any credentials for connecting to the database."},
      {100, Fetch{.creds = {{"user", "u"}}, .type = "environment"}, ""},
      {100, Fetch{.creds = {{"user", "u"}}, .type = "monitor"},
       "Could not connect to database using provided monitor credentials: Access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    FakeApi caseApi(clock);
    caseApi.fetches = {c.fetch.value_or(Fetch{.status = 404})};
    FakeConnector caseConnector;
    caseConnector.connectAfter = 1;
    uptime = c.uptime;
    auto loop = std::make_optional<ConnectionLoop>(caseConnector, caseApi, settings());
    Connection out;
    task::Task run = task::Go("connect", [&] { out = loop->ConnectToDB({}, cancel); });
    ASSERT_TRUE(clock.WaitForSleepers(1));
    const auto failedAt = std::chrono::duration_cast<seconds>(clock.Now().time_since_epoch()).count();
    clock.Advance(seconds(5));
    run.Join();
    ASSERT_TRUE(out.db.has_value());
    loop.reset();  // the success is posted in the background

    std::vector<api::Assert> asserts = caseApi.Asserts();
    ASSERT_FALSE(asserts.empty());
    EXPECT_THAT(asserts.back(), AllOf(Field(&api::Assert::Message, "Connected to the database successfully."),
                                      Field(&api::Assert::Passed, true), Field(&api::Assert::Severity, "warn")));
    asserts.pop_back();
    if (c.message.empty()) {
      EXPECT_THAT(asserts, IsEmpty());
    } else {
      ASSERT_EQ(asserts.size(), 1u);
      EXPECT_EQ(asserts[0].Message, c.message);
      EXPECT_EQ(asserts[0].Severity, "crit");
      EXPECT_EQ(asserts[0].Condition, "agent.db.connection");
      EXPECT_FALSE(asserts[0].Passed);
      EXPECT_EQ(asserts[0].CheckTs, failedAt);
    }
  }
}

TEST_F(ConnectLoopTest, CheckinAndFeatureFollowTheCycles) {
  testsupport::CapturedLog log(logging::kInfo);
  feature->SetState(features::ServiceState::kInitializing);
  api.fetches = {{.creds = {{"user", "u"}}, .type = "t"}};
  connector.connectAfter = 2;
  ConnectionLoop loop(connector, api, settings());
  Connection out;
  task::Task run = task::Go("connect", [&] { out = loop.ConnectToDB({}, cancel); });
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the second cycle waits for its fetch
  EXPECT_EQ(checkins.Status("connectToDB"), "Unfinished");
  EXPECT_EQ(feature->Get().state, features::ServiceState::kSetupRequired);
  EXPECT_EQ(feature->Get().severity, features::ServiceStateSeverity::kError);
  EXPECT_EQ(feature->Get().extra, "Can't connect to DB; check credentials");
  clock.Advance(seconds(5));
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the third cycle
  clock.Advance(seconds(10));
  run.Join();
  // Said once, at WARN, with what to give.
  EXPECT_THAT(log.Lines(),
              Contains("[WARN] Can't connect to DB; check credentials: no database login works for host 7; "
                       "give one in a JSON file with --credentials-file (keys host, port, user, pass) or "
                       "store it with the service for this host (type mysql); still trying")
                  .Times(1));
  ASSERT_TRUE(out.db.has_value());
  EXPECT_EQ(feature->Get().state, features::ServiceState::kOk);
  EXPECT_EQ(checkins.Status("connectToDB"), "ExitedOK");
}

TEST_F(ConnectLoopTest, FailedMonitoringUserIsAssertedAndRetried) {
  testsupport::CapturedLog log(logging::kInfo);
  api.fetches = {{.creds = {{"user", "root"}, {"root", "true"}}, .type = "admin"}};
  ConnectionLoop loop(connector, api, settings());
  task::Task run = task::Go("connect", [&] { loop.ConnectToDB({}, cancel); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel.Close();
  run.Join();
  // connector.monitor is unset, so the set-up fails, and the loop does not fall back to connecting
  // as the administrator.
  EXPECT_THAT(connector.Tried(), IsEmpty());
  EXPECT_THAT(log.Lines(), Contains("[WARN] Access denied for user 'root'"));
  // Just the set-up failure: the cycle ends before the connection attempt that could post a "crit"
  // one.
  ASSERT_EQ(api.Asserts().size(), 1u);
  EXPECT_EQ(api.Asserts()[0].Message,
            "Could not setup monitoring-user using provided root credentials: Access denied for user 'root'");
  EXPECT_EQ(api.Asserts()[0].Severity, "warn");
}

TEST_F(ConnectLoopTest, StoringTheMonitoringUserMustSucceed) {
  testsupport::CapturedLog log(logging::kInfo);
  api.fetches = {{.creds = {{"user", "root"}, {"root", "true"}}, .type = "admin"}};
  // Only 200 and 204 count as stored, so the user just created is not used. The call had no error
  // of its own, hence the nil in the log line.
  api.storeStatus = 201;
  connector.monitor = Credentials{{"user", "brindlemoss"}, {"pass", "generated"}};
  ConnectionLoop loop(connector, api, settings());
  task::Task run = task::Go("connect", [&] { loop.ConnectToDB({}, cancel); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  cancel.Close();
  run.Join();
  EXPECT_THAT(connector.Tried(), IsEmpty());
  EXPECT_THAT(log.Lines(),
              Contains("[WARN] error setting monitoring user credentials in the API (http status 201): <nil>"));
}

TEST_F(ConnectLoopTest, WithoutTheApiAFailedConnectionEndsTheProcess) {
  // This style starts the test binary anew for the child, which runs the test up to the checked
  // statement itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WriteCredsFile(R"({"host": "db9", "port": "3310", "user": "u", "pass": "hunter2"})");
  ConnectionLoop::Settings s = settings();
  s.fetch_config = false;
  // One failure is enough: without the API there is no second cycle after it.
  connector.connectAfter = 1;
  ConnectionLoop loop(connector, api, s);
  // The password from the file appears as four asterisks. Host and port come from the file, while
  // the binding is printed apart.
  EXPECT_EXIT(loop.ConnectToDB({}, cancel), ::testing::ExitedWithCode(kExitCannotConnect),
              R"(\[FATAL\].*cannot connect to db @ \{u:\*\*\*\*@db9:3310/\} \+ \{db1:3306\} : Access denied)");
}

}  // namespace
}  // namespace metricagent
