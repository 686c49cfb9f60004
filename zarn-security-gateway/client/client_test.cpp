/*
 * Tests the gateway client end to end against an HTTP server on loopback. FakeGateway starts the
 * server, points the process-wide base URI at it, records the last request and replies through a
 * replaceable callback. The tests then check the request as the server saw it, the error text for
 * each kind of bad answer, and that a read-only client gets a reply without any server. Because
 * the base URI is global, each test sets it before sending.
 */
#include "zarn-security-gateway/client/client.h"

#include <httplib.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/loopback_http.h"
#include "zarn-core/base/mutex.h"

namespace sg {
namespace {

using ::testing::HasSubstr;

// A fake gateway on loopback whose answer to "/gw/v1/queries/samples" is set per test.
class FakeGateway {
 public:
  FakeGateway() {
    http_.Server().set_keep_alive_max_count(1);  // no idle connections to wait for at stop
    // The handler runs on a server thread, so seen_ is written under the mutex that Seen takes to
    // read it.
    http_.Server().Post("/gw/v1/queries/samples", [this](const httplib::Request& req, httplib::Response& res) {
      base::MutexLock lock(mu_);
      seen_ = req;
      answer(res);
    });
    http_.Start();
    // Comes after Start, so the server is up before its URL is read. The "/gw" here plus the
    // client's "/v1" and path make up the route registered above.
    SetBaseURI(http_.URL() + "/gw");
  }
  // The server must stop before the members go: mu_ and seen_ are destroyed ahead of http_, and a
  // handler still running would use them.
  ~FakeGateway() { http_.Stop(); }

  httplib::Request Seen() {
    base::MutexLock lock(mu_);
    return seen_;
  }
  std::string Url() const { return http_.URL(); }

  // A test replaces this before it sends its request; the handler calls it without any further
  // synchronisation with the test.
  std::function<void(httplib::Response&)> answer = [](httplib::Response& res) {
    res.set_content(R"({"hashes": ["a1", "b2"], "known": 1, "queued": 1, "overload": 0})", "application/json");
  };

 private:
  testsupport::LoopbackHttp http_;
  base::Mutex mu_;
  httplib::Request seen_;
};

TEST(SaveSamples, PostsTheSamplesAndReadsTheIdentifiers) {
  FakeGateway gateway;
  auto client = NewClient("");
  // The first sample leaves Plan and BmSgID at their defaults, the second fills them, so both the
  // null plan and the omitted key are covered.
  SaveAnswer saved = client->Queries.SaveSamples(
      {{.Text = "SELECT 1"}, {.Plan = {{"query_block", {{"select_id", 1}}}}, .PlanErrMsg = "no", .BmSgID = "x"}});
  ASSERT_TRUE(saved.status) << saved.status.error().Message();
  EXPECT_EQ(saved.value.SampleIds, (std::vector<std::string>{"a1", "b2"}));
  EXPECT_EQ(saved.value.Known, 1);
  EXPECT_EQ(saved.value.Queued, 1);

  httplib::Request seen = gateway.Seen();
  EXPECT_EQ(client->Headers().at("Authorization"), "Bearer ") << "the agent has no token for the gateway";
  EXPECT_EQ(seen.get_header_value("Authorization"), "Bearer");  // the trailing space does not survive HTTP
  EXPECT_EQ(seen.get_header_value("User-Agent"), kUserAgent);
  EXPECT_EQ(seen.get_header_value("Content-Type"), "application/json");
  // The fake's library inflates gzip bodies itself; the encoding header tells it was sent so.
  EXPECT_EQ(seen.get_header_value("Content-Encoding"), "gzip");
  // Compares parsed values, so key order and spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(seen.body), nlohmann::json::parse(R"([
    {"text": "SELECT 1", "plan": null, "planErrMsg": ""},
    {"text": "", "plan": {"query_block": {"select_id": 1}}, "planErrMsg": "no", "bmsgId": "x"}])"));
}

TEST(SaveSamples, FailuresNameTheirCause) {
  struct Case {
    std::string_view what;
    std::function<void(httplib::Response&)> answer;
    // A part of the message is enough, as the full text may include the URL with the server's
    // address.
    std::string want;
  } cases[] = {
      {"status", [](httplib::Response& res) { res.status = 502; }, "HTTP Status Code: 502 Bad Gateway"},
      {"redirect", [](httplib::Response& res) { res.set_redirect("/elsewhere", 302); },
       "/elsewhere\": sg-client does not follow HTTP redirects"},
      {"not JSON", [](httplib::Response& res) { res.set_content("<html>", "text/html"); }, "parse error"},
      {"hashes not strings", [](httplib::Response& res) { res.set_content(R"({"hashes": [1]})", "application/json"); },
       "\"hashes\" holds a value that is not a string"},
      {"too deep", [](httplib::Response& res) { res.set_content(std::string(100, '[') + std::string(100, ']'), "application/json"); },
       "nested deeper than 16 levels"},
  };
  for (const Case& c : cases) {
    FakeGateway gateway;
    gateway.answer = c.answer;
    // The temporary client lives until the end of this statement, which covers the call made
    // through its Queries member.
    SaveAnswer saved = NewClient("")->Queries.SaveSamples({{.Text = "x"}});
    ASSERT_FALSE(saved.status) << c.what;
    EXPECT_THAT(saved.status.error().Message(), HasSubstr(c.want)) << c.what;
    EXPECT_TRUE(saved.value.SampleIds.empty()) << c.what;
  }
}

TEST(SaveSamples, ReadOnlySendsNothing) {
  // No server is started for this address, so the "200 OK" below has to be the reply made up by
  // the client.
  SetBaseURI("http://127.0.0.1:1/gw");
  auto client = NewClient("");
  client->SetReadOnly(true);
  SaveAnswer saved = client->Queries.SaveSamples({{.Text = "x"}});
  EXPECT_FALSE(saved.status) << "no identifiers came back";
  ASSERT_TRUE(saved.response.has_value());
  EXPECT_EQ(saved.response->Status(), "200 OK");
}

}  // namespace
}  // namespace sg
