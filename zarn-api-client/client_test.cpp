#include "zarn-api-client/client.h"

#include <httplib.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/loopback_http.h"
#include "tests/support/process_helpers.h"
#include "zarn-core/base/excerpt.h"
#include "zarn-core/base/mutex.h"
#include "zarn-xnet/http.h"

namespace api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What the fake service saw of the last request.
struct Seen {
  // query is the raw text after the '?', still escaped, so that a test can check the escaping and
  // the order of the keys.
  std::string method, path, query, body;
  httplib::Headers headers;
};

// A fake of the service over HTTP on loopback (TLS itself is the transport's, tested there), with one route per
// behaviour under test.
class FakeService {
 public:
  FakeService() {
    httplib::Server& server = http_.Server();
    server.set_keep_alive_max_count(1);  // no idle connections to wait for at stop
    http_.RecordRequests();
    auto echo = [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"ok":true})", "application/json");
    };
    server.Get("/api/v2/echo", echo);
    server.Put("/api/v2/echo", echo);
    server.Post("/api/v2/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content(R"({"error":"no such host"})", "application/json");
    });
    server.Post(R"(/api/v2/.*)", echo);
    server.Get("/api/v2/meta", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Bm-Meta-Region", "eu");
      res.set_header("X-Bm-Meta-Region", "us");
      res.set_header("X-Other", "x");
    });
    server.Get("/api/v2/moved",
               [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/api/v2/echo", 301); });
    server.Get("/api/v2/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
        sink.done();
        return true;
      });
    });
    server.Get("/api/v2/garbage", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"a\": [1, 2", "application/json");
    });
    // Answers over the size limit: plain, and a small gzip member that inflates past it.
    server.Get("/api/v2/huge", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(xnet::kAnswerLimit + 1, ' '), "application/octet-stream");
    });
    server.Get("/api/v2/bomb", [](const httplib::Request&, httplib::Response& res) {
      Stream zeros(std::make_unique<StringReader>(std::string(xnet::kAnswerLimit + (1 << 20), '0')), "");
      res.set_header("Content-Encoding", "gzip");
      res.set_content(GzipStream(zeros, 9).value(), "application/octet-stream");
    });
    // A broken answer whose parser error would quote a megabyte of it.
    server.Get("/api/v2/longtoken", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"a\": \"" + std::string(1 << 20, 'x') + "\x01\"}", "application/json");
    });
    // Small answers that would parse into gigabytes.
    server.Get("/api/v2/deep", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(1 << 20, '['), "application/json");
    });
    server.Get("/api/v2/wide", [](const httplib::Request&, httplib::Response& res) {
      std::string many = "[";
      for (int i = 0; i < 200000; ++i) many += "{},";
      res.set_content(many + "{}]", "application/json");
    });
    server.Get("/api/v2/longredirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/" + std::string(50000, 'r'), 302);
    });
    server.Put("/api/v2/payload", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string("line\x01\x7f\"quoted\"") + std::string(60, 'z'), "text/plain");
    });
    server.Get("/api/v2/stall", [this](const httplib::Request&, httplib::Response& res) {
      for (int i = 0; i < 200 && !stopping_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      res.set_content("{}", "application/json");
    });
    http_.Start();
  }
  ~FakeService() {
    stopping_ = true;
    http_.Stop();
  }

  std::string URI() const { return http_.URL() + "/api"; }
  Seen Last() {
    const httplib::Request last = http_.Last();
    return {last.method, last.path, queryOf(last.target), last.body, last.headers};
  }

 private:
  static std::string queryOf(const std::string& target) {
    size_t q = target.find('?');
    // "/api/v2/echo?a=1" gives "a=1"; a target without '?' gives "".
    return q == std::string::npos ? "" : target.substr(q + 1);
  }

  std::atomic<bool> stopping_{false};
  testsupport::LoopbackHttp http_;
};

class RecordingLogger final : public Logger {
 public:
  // Needs no lock here: send logs on the thread that called MakeRequest, which in these tests is
  // the test's own.
  void Warnf(fmt::string_view format, fmt::format_args args) override { lines.push_back(fmt::vformat(format, args)); }
  std::vector<std::string> lines;
};

constexpr std::string_view kToken = "s3cret-token";

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(xnet::NetSetup("", false, false));
    // The port differs from one service to the next, so the address is set for each test. send
    // reads it on every request.
    SetBaseURI(service_.URI());
    client_ = NewClient(std::string(kToken));
    client_->SetLog(log_);
  }
  // RefusedProxyFailsTheRequest ends with a refusing proxy still set up; without this call it
  // would carry over into later tests.
  void TearDown() override { ASSERT_TRUE(xnet::NetSetup("", false, false)); }

  // Without a sink an answer's body counts as unexpected and is logged, so tests that expect an
  // empty log pass a sink or use a route that sends no body.
  Reply Get(std::string_view path, Sink result = {}) { return client_->MakeRequest("GET", path, {}, {}, result); }

  // Declared first and so destroyed last, after the fixture has let go of its client and logger.
  FakeService service_;
  std::shared_ptr<RecordingLogger> log_ = std::make_shared<RecordingLogger>();
  std::shared_ptr<Client> client_;
};

TEST_F(ClientTest, SendsFixedHeadersAndGzipJSONAndDecodesAnswer) {
  nlohmann::json answer;
  Reply r = client_->MakeRequest("POST", "/events", {{"b", "2"}, {"a", "x y&"}}, nlohmann::json{{"k", "v"}}, &answer);
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(r.response->StatusCode(), 200);
  EXPECT_EQ(answer, nlohmann::json({{"ok", true}}));

  Seen seen = service_.Last();
  EXPECT_EQ(seen.path, "/api/v2/events");
  // The parameters were given as b, a; the map puts them in key order. The space turns into '+'
  // and the '&' inside the value into "%26", so it does not split the pair.
  EXPECT_EQ(seen.query, "a=x+y%26&b=2");
  auto header = [&](const char* name) { return httplib::detail::get_header_value(seen.headers, name, 0, ""); };
  EXPECT_EQ(std::string(header("Authorization")), "Bearer s3cret-token");
  EXPECT_EQ(std::string(header("Content-Type")), "application/json");
  EXPECT_EQ(std::string(header("Content-Encoding")), "gzip");
  EXPECT_EQ(std::string(header("User-Agent")), kUserAgent);
  EXPECT_EQ(std::string(header("Cache-Control")), "no-cache, no-store");
  EXPECT_EQ(std::string(header("Pragma")), "no-cache");
  EXPECT_EQ(seen.body, R"({"k":"v"})");  // the fake decompresses what it receives
  Stats stats = client_->GetStats();
  EXPECT_GT(stats.bytes, 0u);
  // The compressed size depends on zlib, so it is read back; what is checked is that one request
  // was counted and that its bytes appear both in the total and under "events".
  EXPECT_EQ(stats, (Stats{1, stats.bytes, {{"events", stats.bytes}}}));

  // A text with a byte that is not UTF-8 still goes out, the byte replaced.
  r = client_->MakeRequest("POST", "/events", {}, nlohmann::json{{"message", "max_connections \xff"}}, &answer);
  ASSERT_TRUE(r.status) << r.status.error().Message();
  EXPECT_EQ(service_.Last().body, "{\"message\":\"max_connections \xEF\xBF\xBD\"}");
}

TEST_F(ClientTest, ReadOnlyMutesWritesOnly) {
  client_->SetReadOnly(true);
  Reply put = client_->MakeRequest("PUT", "/echo", {}, nlohmann::json::object(), {});
  ASSERT_TRUE(put.status);
  EXPECT_EQ(put.response->Status(), "200 OK");
  // The fake would accept this PUT as well, so success alone proves little. The empty header map
  // and the zero counters below show that nothing was sent.
  EXPECT_TRUE(put.response->Headers().empty());
  EXPECT_EQ(client_->GetStats(), Stats{});

  EXPECT_TRUE(Get("/echo").status);
  EXPECT_TRUE(client_->MakeRequest("HEAD", "/echo", {}, {}, {}).status);
  EXPECT_EQ(client_->GetStats().requests, 2u);
}

TEST_F(ClientTest, StatusErrors) {
  // A redirect is returned as it is, never followed.
  Reply moved = Get("/moved");
  ASSERT_FALSE(moved.status);
  EXPECT_EQ(moved.status.error().Message(),
            "Get \"" + service_.URI() + "/v2/echo\": api-client does not follow HTTP redirects");
  EXPECT_EQ(moved.response->StatusCode(), 301);
  // The last path recorded is still the redirecting one, so no second request followed.
  EXPECT_EQ(service_.Last().path, "/api/v2/moved");

  // A 404 carries its status text and the compressed size of the body sent.
  nlohmann::json answer;
  Reply missing = client_->MakeRequest("POST", "/missing", {}, nlohmann::json{{"id", 1}}, &answer);
  ASSERT_FALSE(missing.status);
  // The redirected GET before it had no body, so the client's total equals the compressed size of
  // this one body.
  const uint64_t sent = client_->GetStats().bytes;
  EXPECT_EQ(missing.status.error().Message(), fmt::format("HTTP Status Code: 404 Not Found [sending {} bytes]", sent));
  EXPECT_EQ(missing.response->StatusCode(), 404);
  EXPECT_EQ(missing.status.error().Code(), 404);
  EXPECT_TRUE(missing.status.error().Is(base::ErrorClass::kNotFound));
  EXPECT_EQ(answer["error"], "no such host");  // the error body is still decoded
  Reply bare = client_->MakeRequest("POST", "/missing", {}, {}, {});
  EXPECT_EQ(bare.status.error().Message(), "HTTP Status Code: 404 Not Found [sending 0 bytes]");

  // The token never shows in an error.
  for (const Reply* r : {&moved, &missing, &bare}) {
    EXPECT_THAT(r->status.error().Message(), Not(HasSubstr(std::string(kToken))));
  }
}

TEST_F(ClientTest, AnswerBodies) {
  nlohmann::json answer;
  Reply empty = Get("/empty", &answer);  // chunked, no data: unknown length
  EXPECT_TRUE(empty.status) << empty.status.error().Message();
  // The sink was not assigned and keeps its initial null.
  EXPECT_TRUE(answer.is_null());

  Reply garbage = Get("/garbage", &answer);
  ASSERT_FALSE(garbage.status);
  EXPECT_THAT(garbage.status.error().Message(), HasSubstr("parse error"));

  StringWriter sink;
  // The content type replaces the client's usual Accept header for this request; the empty
  // encoding adds no Accept-Encoding.
  StreamWriter writer{&sink, "application/octet-stream", ""};
  ASSERT_TRUE(Get("/echo", &writer).status);
  EXPECT_EQ(sink.Data(), R"({"ok":true})");
  EXPECT_EQ(std::string(httplib::detail::get_header_value(service_.Last().headers, "Accept", 0, "")),
            "application/octet-stream");

  Reply meta = Get("/meta");
  ASSERT_TRUE(meta.status);
  // The first of the two values is taken, and "X-Other" is left out because it lacks the marker.
  EXPECT_EQ(meta.response->Meta(), (std::map<std::string, std::string>{{"Region", "eu"}}));
  // "/meta" was requested without a sink but sent no body, and the other bodies had a sink, so
  // there was nothing to warn about.
  EXPECT_TRUE(log_->lines.empty());
}

TEST_F(ClientTest, AnswersAreBoundedAndQuotedShort) {
  const struct {
    std::string path;
    // For "/longredirect" the location starts with '/', so it is joined to the origin, which is
    // the service URI less the 4 characters of "/api".
    std::string error;  // the whole error, or its start when `cut`
    bool cut = false;
  } cases[] = {
      {"/huge", "Get \"" + service_.URI() + "/v2/huge\": answer body over the 16 MiB limit"},
      {"/bomb", "Get \"" + service_.URI() + "/v2/bomb\": answer body over the 16 MiB limit"},
      {"/longtoken", "[json.exception.parse_error.101] parse error", true},
      {"/deep", "answer nested deeper than 64 levels or holding more than 100000 values"},
      {"/wide", "answer nested deeper than 64 levels or holding more than 100000 values"},
      {"/longredirect", "Get \"" + service_.URI().substr(0, service_.URI().size() - 4) + "/rrr", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    nlohmann::json answer;
    Reply r = Get(c.path, &answer);
    ASSERT_FALSE(r.status);
    const std::string& message = r.status.error().Message();
    if (c.cut) {
      EXPECT_THAT(message, ::testing::StartsWith(c.error));
      // The extra 100 bytes leave room for the method, origin and fixed words around the excerpt,
      // but not for an uncut location of 50,000 bytes.
      EXPECT_LE(message.size(), base::kExcerptLimit + 100);
    } else {
      EXPECT_EQ(message, c.error);
    }
  }
  // Bodies that had a sink, or that came with an error, produce no warning.
  EXPECT_TRUE(log_->lines.empty());
}

TEST_F(ClientTest, UnexpectedPayloadIsLoggedShortAndPrintable) {
  ASSERT_TRUE(client_->MakeRequest("PUT", "/payload", {}, {}, {}).status);
  ASSERT_EQ(log_->lines.size(), 1u);
  // The length is that of the whole body. The sample is its first 50 bytes: 14 up to the closing
  // quote, then 36 of the 60 'z'. Control characters are shown as dots, and the quotes are
  // escaped.
  EXPECT_EQ(log_->lines[0], "PUT /payload unexpected payload[74] \"line..\\\"quoted\\\"" + std::string(36, 'z') + "\"");
}

TEST_F(ClientTest, UncompressedStreamIsSentButNotCounted) {
  // gzipIt defaults to false, so send streams these bytes as they are: the request is counted, but
  // with 0 bytes and no family entry.
  Stream body(std::make_unique<StringReader>("raw bytes"), "application/octet-stream");
  ASSERT_TRUE(client_->MakeRequest("POST", "/hosts/1/agents/a/storage/k", {}, std::move(body), {}).status);
  EXPECT_EQ(service_.Last().body, "raw bytes");
  EXPECT_EQ(client_->GetStats(), (Stats{1, 0, {}}));

  // The empty encoding is replaced by "gzip" because the flag is set. The fake sees the text again
  // after decompressing it.
  Stream gz(std::make_unique<StringReader>("log text"), "text/plain", "", true);
  ASSERT_TRUE(client_->MakeRequest("POST", "/hosts/1/log?id=3", {}, std::move(gz), {}).status);
  EXPECT_EQ(service_.Last().body, "log text");
  EXPECT_GT(client_->GetStats().bytesByFamily.at("hosts"), 0u);
  // The path "/" has no first segment, so its bytes are booked under "_".
  ASSERT_TRUE(client_->MakeRequest("POST", "/", {}, nlohmann::json::array(), {}).status);
  EXPECT_TRUE(client_->GetStats().bytesByFamily.contains("_"));
}

TEST_F(ClientTest, StalledServerHitsTheTimeLimit) {
  client_->SetTimeLimit(std::chrono::milliseconds(200));
  Reply r = Get("/stall");
  ASSERT_FALSE(r.status);
  EXPECT_THAT(r.status.error().Message(), HasSubstr("timed out"));
  EXPECT_TRUE(r.status.error().Is(base::ErrorClass::kTimedOut)) << static_cast<int>(r.status.error().Class());
  // The limit struck before a head arrived, so there is no response to hand back, unlike with a
  // status error.
  EXPECT_FALSE(r.response);
  EXPECT_EQ(client_->GetStats().requests, 1u);  // a transport failure still counts
}

TEST_F(ClientTest, RefusedProxyFailsTheRequest) {
  const testproc::RefusingPort refusing;
  for (std::string scheme : {"http", "socks5"}) {
    ASSERT_TRUE(xnet::NetSetup(scheme + "://127.0.0.1:" + std::to_string(refusing.port()), false, false));
    Reply r = Get("/echo");
    ASSERT_FALSE(r.status) << scheme;
    // Leaves out the first letter so that both "Connect" and "connect" match.
    EXPECT_THAT(r.status.error().Message(), HasSubstr("onnect")) << scheme;
    EXPECT_TRUE(r.status.error().Is(base::ErrorClass::kConnectionRefused)) << scheme;
  }
}

TEST(HttpStatusErrorClassTest, Table) {
  using base::ErrorClass;
  // Covers both sides of the upper limit, 599 and 600, and codes without a class of their own: 409
  // among the 4xx, and 302.
  const std::pair<int, ErrorClass> cases[] = {
      {400, ErrorClass::kInvalid},     {401, ErrorClass::kPermissionDenied}, {403, ErrorClass::kPermissionDenied},
      {404, ErrorClass::kNotFound},    {408, ErrorClass::kTimedOut},         {409, ErrorClass::kUnknown},
      {429, ErrorClass::kUnavailable}, {500, ErrorClass::kUnavailable},      {503, ErrorClass::kUnavailable},
      {599, ErrorClass::kUnavailable}, {600, ErrorClass::kUnknown},          {302, ErrorClass::kUnknown},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(HttpStatusErrorClass(status), want) << status;
}

TEST(ReplyTest, UnexpectedStatusIsAnyAnswerButOK) {
  struct Case {
    std::optional<ApiResponse> response;
    int want;
  } cases[] = {
      {std::nullopt, 0},  // no answer came: the transfer's error tells
      {ApiResponse(200, "200 OK"), 0},
      {ApiResponse(204, "204 No Content"), 204},
      {ApiResponse(500, "500 Internal Server Error"), 500},
  };
  for (const Case& c : cases) EXPECT_EQ((Reply{c.response, {}}.UnexpectedStatus()), c.want) << c.want;
}

TEST(ProcessStatsTest, SumsAllClients) {
  const testproc::RefusingPort refusing;
  SetBaseURI("http://127.0.0.1:" + std::to_string(refusing.port()) + "/api");
  // Clients of earlier tests stay registered for the life of the process, so only the difference
  // from this value says something about the two new ones.
  Stats before = GetStats();
  auto a = NewClient("a"), b = NewClient("b");
  a->MakeRequest("GET", "/x", {}, {}, {});  // refused, but counted
  b->MakeRequest("GET", "/x", {}, {}, {});
  b->SetReadOnly(true);
  b->MakeRequest("PUT", "/x", {}, nlohmann::json::object(), {});  // muted: not counted
  EXPECT_EQ(GetStats().requests, before.requests + 2);
}

TEST(GzipTest, RoundTripAndErrors) {
  std::string text(10000, 'q');
  // The 10,000 bytes fit into one 16 KiB read; the next read returns 0 and completes the member.
  Stream s(std::make_unique<StringReader>(text), "text/plain");
  base::Result<std::string> gz = GzipStream(s, 9);
  ASSERT_TRUE(gz);
  EXPECT_EQ(UnGzipPayload(*gz), text);

  Stream again(std::make_unique<StringReader>(text), "text/plain");
  // 9 is the highest level accepted. The check comes before the first read, so no byte of the
  // stream is used.
  EXPECT_EQ(GzipStream(again, 10).error().Message(), "gzip: invalid compression level: 10");
  EXPECT_FALSE(UnGzipPayload("not gzip"));
  // Half a member decompresses without a data error but lacks its end; it must fail instead of
  // returning part of the text.
  EXPECT_FALSE(UnGzipPayload(gz->substr(0, gz->size() / 2)));  // cut short
}

}  // namespace
}  // namespace api
