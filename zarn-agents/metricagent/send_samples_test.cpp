#include "zarn-agents/metricagent/send_samples.h"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "tests/support/loopback_http.h"
#include "zarn-api-client/client.h"
#include "zarn-core/base/mutex.h"

namespace metricagent {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

bool switchOn = false;
bool sampleTextSwitch() { return switchOn; }

api::QuerySample Sample(std::string text, uint64_t id = 5) {
  return api::QuerySample{.Query = id, .Database = "shop", .Text = std::move(text), .Truncated = true};
}

struct PolicyCase {
  std::string_view what;
  TextPolicy policy;
  bool switchOn;
  api::QuerySample in;
  bool kept;
  std::string_view text;
  std::string_view reason;
  bool truncated;
};

TEST(ApplyTextPolicy, SendsWhatThePolicyAllows) {
  const auto patterns = std::shared_ptr<const filter::pattern::PatternFilter>(*filter::pattern::New("", "secret"));
  const TextPolicy textOff{.disableSamplingText = true, .sampleTextOn = sampleTextSwitch, .textAllowList = {7}};
  const TextPolicy comments{.commentPattern = "*"};
  const TextPolicy commentMatch{.commentPattern = "app=[a-z]+"};
  api::QuerySample sensitive = Sample("");
  sensitive.TextEmptyReason = "sensitive-data";
  const PolicyCase cases[] = {
      {"everything on", {}, false, Sample("SELECT a FROM t"), true, "SELECT a FROM t", "", true},
      {"sampling off", {.disableSampling = true, .sampleTextOn = sampleTextSwitch}, false, Sample("x"), false, "", "",
       false},
      {"sampling off, switched on", {.disableSampling = true, .sampleTextOn = sampleTextSwitch}, true, Sample("x"),
       true, "x", "", true},
      {"denied by pattern", {.patterns = patterns}, false, Sample("SELECT secret FROM t"), false, "", "", false},
      {"text off", textOff, false, Sample("SELECT a FROM t"), true, "", "text-disabled", false},
      {"text off, allowed ID", textOff, false, Sample("SELECT a FROM t", 7), true, "SELECT a FROM t", "", true},
      {"text off, switched on", textOff, true, Sample("SELECT a FROM t"), true, "SELECT a FROM t", "", true},
      {"empty text", {}, false, Sample(""), true, "", "text-empty", false},
      {"empty comment", {}, false, Sample("/**/"), true, "", "text-empty", false},
      {"reason kept", {}, false, sensitive, true, "", "sensitive-data", false},
      {"comments only", comments, false, Sample("SELECT /* app=web */ a FROM t /* x */"), true, "/*  app=web  x */", "",
       false},
      {"comments only, none", comments, false, Sample("SELECT a FROM t"), true, "", "comments-empty", false},
      {"comment match", commentMatch, false, Sample("SELECT /* app=web */ a FROM t"), true, "/* app=web */", "",
       false},
      {"comment mismatch", commentMatch, false, Sample("SELECT /* user=x */ a FROM t"), true, "", "comments-mismatch",
       false},
      {"too long", {.maxTextLength = 8}, false, Sample("SELECT a FROM t"), true, "SELECT a", "", true},
      {"too long, comments only", {.commentPattern = "*", .maxTextLength = 20}, false,
       Sample("SELECT /* app */ a FROM t /* cut off */"), true, "/*  app */", "", false},
      {"too long, text off", {.disableSamplingText = true, .maxTextLength = 8}, false, Sample("SELECT a FROM t"), true,
       "", "text-disabled", false},
  };
  for (const PolicyCase& c : cases) {
    switchOn = c.switchOn;
    auto comments = *CompileCommentPattern(c.policy.commentPattern);
    api::QuerySample s = c.in;
    ASSERT_EQ(ApplyTextPolicy(c.policy, digest::ProcessSettings(), comments.get(), s), c.kept) << c.what;
    if (!c.kept) continue;
    EXPECT_EQ(s.Text, c.text) << c.what;
    EXPECT_EQ(s.TextEmptyReason, c.reason) << c.what;
    EXPECT_EQ(s.Truncated, c.truncated) << c.what;
  }
  switchOn = false;
  EXPECT_FALSE(CompileCommentPattern("(").has_value());
}

// A fake security gateway on loopback: it answers "/api/v1/queries/samples" with one identifier
// per sample, `missing` fewer, after `delay`, or with `status`.
class FakeGateway {
 public:
  FakeGateway() {
    http_.Server().set_keep_alive_max_count(1);  // no idle connections to wait for at stop
    http_.Server().Post("/api/v1/queries/samples", [this](const httplib::Request& req, httplib::Response& res) {
      std::this_thread::sleep_for(delay);
      nlohmann::json body = nlohmann::json::parse(req.body);
      {
        base::MutexLock lock(mu_);
        received_.push_back(body);
      }
      if (status != 200) {
        res.status = status;
        return;
      }
      nlohmann::json ids = nlohmann::json::array();
      for (size_t i = 0; i + missing < body.size(); ++i) ids.push_back("h" + std::to_string(i));
      res.set_content(nlohmann::json{{"hashes", ids}, {"known", 0}, {"queued", ids.size()}}.dump(),
                      "application/json");
    });
    http_.Start();
    sg::SetBaseURI(http_.URL() + "/api");
    client_->SetTimeLimit(std::chrono::milliseconds(300));
  }
  ~FakeGateway() { http_.Stop(); }

  sg::Client& Client() { return *client_; }
  std::vector<nlohmann::json> Received() {
    base::MutexLock lock(mu_);
    return received_;
  }

  std::chrono::milliseconds delay{0};
  size_t missing = 0;
  int status = 200;

 private:
  testsupport::LoopbackHttp http_;
  std::shared_ptr<sg::Client> client_ = sg::NewClient("");
  base::Mutex mu_;
  std::vector<nlohmann::json> received_;
};

std::vector<api::QuerySample> Batch() {
  api::QuerySample planOnly = Sample("");
  planOnly.Plan = {{"query_block", {{"select_id", 1}}}};
  api::QuerySample refused = Sample("SELECT a FROM gone");
  refused.ExplainError = api::ExplainError{.Code = 1146, .CodeStr = "1146", .Message = "Table 'gone' doesn't exist"};
  return {Sample("SELECT a FROM t"), planOnly, Sample(""), refused};
}

TEST(DivertToGateway, PutsTheGatewaysIdentifiersInPlaceOfTexts) {
  FakeGateway gateway;
  std::vector<api::QuerySample> batch = Batch();
  ASSERT_TRUE(DivertToGateway(gateway.Client(), batch));

  ASSERT_EQ(gateway.Received().size(), 1u);
  EXPECT_EQ(gateway.Received()[0], nlohmann::json::parse(R"([
    {"text": "SELECT a FROM t", "plan": null, "planErrMsg": ""},
    {"text": "", "plan": {"query_block": {"select_id": 1}}, "planErrMsg": ""},
    {"text": "SELECT a FROM gone", "plan": null, "planErrMsg": "Table 'gone' doesn't exist"}])"));
  EXPECT_EQ(batch[0].Text, "BMSG:h0");
  EXPECT_EQ(batch[1].Text, "BMSG:h1");
  EXPECT_TRUE(batch[1].Plan.is_null());
  EXPECT_EQ(batch[2].Text, "") << "nothing to protect: not sent";
  EXPECT_EQ(batch[3].Text, "BMSG:h2");
  EXPECT_EQ(batch[3].ExplainError->Message, "");
  EXPECT_EQ(batch[3].ExplainError->Code, 1146) << "the code is no secret";
}

// Whatever goes wrong at the gateway, no protected part reaches the service, and it is said.
TEST(DivertToGateway, AFailingGatewayCostsTheTextsNotTheSamples) {
  struct Case {
    std::string_view what;
    std::chrono::milliseconds delay;
    size_t missing;
    int status;
    std::string_view error;
  } cases[] = {
      {"fewer identifiers", std::chrono::milliseconds(0), 1, 200, "SG SaveSamples failed [3/2]: <nil>"},
      {"gateway error", std::chrono::milliseconds(0), 0, 503, "SG SaveSamples failed [3/0]: HTTP Status Code: 503"},
      {"slow gateway", std::chrono::milliseconds(2000), 0, 200, "SG SaveSamples failed [3/0]: "},
  };
  for (const Case& c : cases) {
    FakeGateway gateway;
    gateway.delay = c.delay;
    gateway.missing = c.missing;
    gateway.status = c.status;
    std::vector<api::QuerySample> batch = Batch();
    const auto start = std::chrono::steady_clock::now();
    base::Status diverted = DivertToGateway(gateway.Client(), batch);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500)) << c.what << ": bounded by the limit";
    ASSERT_EQ(batch.size(), 4u) << c.what;
    for (const api::QuerySample& s : batch) {
      EXPECT_EQ(s.Text, "") << c.what;
      EXPECT_TRUE(s.Plan.is_null()) << c.what;
    }
    EXPECT_EQ(batch[3].ExplainError->Message, "") << c.what;
    ASSERT_FALSE(diverted) << c.what;
    EXPECT_THAT(diverted.error().Message(), HasSubstr(c.error)) << c.what;
  }
}

TEST(DivertToGateway, AnUnreachableGatewayFailsAtOnce) {
  sg::SetBaseURI("http://127.0.0.1:1/api");
  auto gateway = sg::NewClient("");
  std::vector<api::QuerySample> batch = Batch();
  base::Status diverted = DivertToGateway(*gateway, batch);
  EXPECT_EQ(batch[0].Text, "");
  ASSERT_FALSE(diverted);
  EXPECT_THAT(diverted.error().Message(), HasSubstr("SG SaveSamples failed [3/0]:"));
}

// The fixture drives the sender with its own ticks; the service is a function that hands the
// size of each batch to the test and fails while `failing_`. Round runs one tick and returns
// the size of the batch it posted.
class SenderTest : public ::testing::Test {
 protected:
  void Start(TextPolicy policy = {}, sg::Client* gateway = nullptr) {
    state_->Subscribe([this](const std::string& stored) {
      base::MutexLock lock(mu_);
      statuses_.push_back(stored);
    });
    sender_ = *SampleSender::New({.policy = std::move(policy),
                                  .normaliser = digest::ProcessSettings(),
                                  .post =
                                      [this](const std::vector<api::QuerySample>& b) {
                                        const bool fail =
                                            failing_;  // read before the test learns of the batch and changes it
                                        posted_.Send(b.size());
                                        if (fail)
                                          return api::Reply{api::ApiResponse(503, "503 Service Unavailable"),
                                                            base::Err("HTTP Status Code: 503")};
                                        return api::Reply{api::ApiResponse(200, "200 OK"), {}};
                                      },
                                  .gateway = gateway});
    task_ = std::thread([this] { SendQuerySamplesToAPI(*sender_, samples_, ticks_, *state_); });
  }
  size_t Round() {
    ticks_.Send(task::TimePoint{});
    return posted_.Recv().value_or(0);
  }
  std::vector<std::string> Statuses() {
    base::MutexLock lock(mu_);
    return statuses_;
  }
  void TearDown() override {
    if (task_.joinable()) task_.join();
  }

  checkin::Registry checkins_;
  std::shared_ptr<checkin::State> state_ = checkins_.StartWithTimeout("sendQuerySamplesToAPI", task::Duration::zero());
  task::Chan<api::QuerySample> samples_{256};
  task::Chan<task::TimePoint> ticks_{1};
  task::Chan<size_t> posted_{16};
  std::atomic<bool> failing_ = false;
  std::unique_ptr<SampleSender> sender_;
  std::thread task_;
  base::Mutex mu_;
  std::vector<std::string> statuses_;
};

TEST_F(SenderTest, EndsWithItsQueue) {
  testsupport::CapturedLog log(logging::kInfo);
  Start({.disableSampling = true});
  for (int i = 0; i < 3; ++i) samples_.Send(Sample("x"));
  samples_.Close();
  ticks_.Send(task::TimePoint{});
  task_.join();
  EXPECT_EQ(posted_.Size(), 0u) << "sampling off: nothing is sent";
  EXPECT_THAT(log.Lines(), Contains("[INFO] Samples channel closed, exiting SendQuerySamplesToAPI"));
}

TEST_F(SenderTest, SendsEachTicksSamplesAsOneBatchAndReportsFailures) {
  testsupport::CapturedLog log(logging::kInfo);
  Start();
  for (int i = 0; i < 3; ++i) samples_.Send(Sample("x"));
  EXPECT_EQ(Round(), 3u);
  failing_ = true;
  samples_.Send(Sample("y"));
  EXPECT_EQ(Round(), 1u);
  failing_ = false;
  samples_.Send(Sample("z"));
  samples_.Close();
  EXPECT_EQ(Round(), 1u);
  task_.join();
  EXPECT_THAT(Statuses(), ::testing::ElementsAre("OK", "Error", "OK"));
  EXPECT_THAT(log.Lines(), Contains(HasSubstr("error sending 1 samples to API: HTTP Status Code: 503")));
  EXPECT_THAT(log.Lines(), Contains("[INFO] sent 4 query samples (2 bundles) to API"));
}

// A gateway that stays down costs each batch its texts, not its samples, and is reported once.
TEST_F(SenderTest, AGatewayThatStaysDownIsReportedOnce) {
  testsupport::CapturedLog log(logging::kInfo);
  sg::SetBaseURI("http://127.0.0.1:1/api");
  auto gateway = sg::NewClient("");
  Start({}, gateway.get());
  for (int i = 0; i < 3; ++i) {
    samples_.Send(Sample("SELECT a FROM t"));
    EXPECT_EQ(Round(), 1u);
  }
  samples_.Close();
  ticks_.Send(task::TimePoint{});
  task_.join();
  int warnings = 0;
  for (const std::string& line : log.Lines()) warnings += line.find("SG SaveSamples failed [1/0]") != std::string::npos;
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace metricagent
