// The real bm-sink program standing in for the monitoring service: HTTP and HTTPS on loopback
// (with a certificate made for the test), the bearer token, gzip bodies, answers from a rules
// file, and the request log.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/support/process_helpers.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The path is compiled in through the BM_SINK_PROGRAM macro, so the build has to define it. SetUp
// checks that the program exists and prints the path if it does not.
fs::path sinkProgram() { return BM_SINK_PROGRAM; }

// The sink is started with this token and Client sends it unless told otherwise. The wrong-token
// case uses the same string without its last letter, so comparing only a prefix would not pass.
constexpr const char* kToken = "t0ken-for-tests";

// The first rule names a method, so a GET of the same path falls through to the default answer.
// The second has none and ends in a wildcard, so it catches both the PUT and the GET below
// /v2/hosts/. The last holds its answer for 600,000 ms, ten minutes.
constexpr const char* kRules = R"([
  {"method": "POST", "path": "/v2/events", "status": 500, "body": {"error": "down"}},
  {"path": "/v2/hosts/*", "status": 307, "headers": {"Location": "https://127.0.0.1:1/v2/x"}},
  {"path": "/v2/queries/samples", "delay_ms": 600000}
])";

// SlowClients hold connections open the way a slowloris attack does: each sends the start of a
// request head, then one more byte of it now and then, and never ends it.
class SlowClients {
 public:
  SlowClients(int port, size_t count, std::string_view start) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    for (size_t i = 0; i < count; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
          send(fd, start.data(), start.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(start.size())) {
        ADD_FAILURE() << "slow client " << i << ": " << std::strerror(errno);
      }
      fds_.push_back(fd);
    }
  }
  ~SlowClients() {
    for (int fd : fds_) close(fd);
  }

  // Trickle sends one more byte on every connection still open.
  void Trickle() {
    for (int fd : fds_) send(fd, "X", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  // Closed counts the connections the other end has closed, reading what it sent before.
  size_t Closed() {
    size_t closed = 0;
    for (int fd : fds_) {
      char buffer[4096];
      ssize_t n;
      while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ++closed;
    }
    return closed;
  }

 private:
  std::vector<int> fds_;
};

// Fixture verbs: the sink runs for each test with the suite's certificate; Client makes an HTTP
// or HTTPS client that trusts it; Requests reads the request log; Stop ends the sink by its PID.
class SinkHttp : public ::testing::Test {
 protected:
  // The certificate and key are made once: key generation is the slowest step of the suite.
  static void SetUpTestSuite() {
    // mkdtemp writes the generated name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/bm-sink-tls.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    tlsDir_ = dir;
    const std::string openssl =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        (tlsDir_ / "key.pem").string() + " -out " + (tlsDir_ / "cert.pem").string() + " 2>" +
        (tlsDir_ / "openssl.err").string();
    ASSERT_EQ(std::system(openssl.c_str()), 0) << testproc::ReadFile(tlsDir_ / "openssl.err");
  }

  static void TearDownTestSuite() { fs::remove_all(tlsDir_); }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(sinkProgram())) << sinkProgram();
    ASSERT_TRUE(fs::exists(tlsDir_ / "cert.pem"));
    std::ofstream(dir_ / "rules.json") << kRules;

    pid_ = testproc::Spawn(
        sinkProgram(),
        {"--http", "0", "--https", "0", "--tls-cert", (tlsDir_ / "cert.pem").string(), "--tls-key",
         (tlsDir_ / "key.pem").string(), "--token", kToken, "--rules", (dir_ / "rules.json").string(), "--requests-out",
         (dir_ / "requests").string(), "--print", "--pid-file", (dir_ / "pid").string()},
        {.out = dir_ / "out", .err = dir_ / "err"});
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(testproc::Eventually([&] { return fs::exists(dir_ / "pid"); })) << testproc::ReadFile(dir_ / "err");
    httpPort_ = port("http");
    httpsPort_ = port("https");
  }

  void TearDown() override {
    if (pid_ > 0) {
      testproc::Kill(pid_);
    }
  }

  // The space after the scheme keeps a search for "http" from matching the "https" line. stoi
  // stops at the first character that is not a digit, so the rest of the log does no harm. A
  // missing line fails the test and yields 0.
  int port(const std::string& scheme) {
    const std::string err = testproc::ReadFile(dir_ / "err");
    const std::string listening = "listening on " + scheme + " 127.0.0.1:";
    const size_t at = err.find(listening);
    EXPECT_NE(at, std::string::npos) << err;
    return at == std::string::npos ? 0 : std::stoi(err.substr(at + listening.size()));
  }

  // An empty token leaves the Authorization header out altogether, which is how the "no token"
  // case is made. For TLS the self-signed certificate is its own authority, so it is given as the
  // CA file.
  std::unique_ptr<httplib::Client> Client(bool tls, const std::string& token = kToken) {
    auto client = std::make_unique<httplib::Client>((tls ? "https://127.0.0.1:" : "http://127.0.0.1:") +
                                                    std::to_string(tls ? httpsPort_ : httpPort_));
    if (tls) client->set_ca_cert_path((tlsDir_ / "cert.pem").c_str());
    if (!token.empty()) client->set_bearer_token_auth(token.c_str());
    return client;
  }

  // Rereads the whole log until it holds at least n lines. When the wait runs out it returns what
  // there is, so callers check the size before they index.
  std::vector<json> Requests(size_t n) {
    std::vector<json> lines;
    testproc::Eventually([&] {
      lines.clear();
      std::istringstream in(testproc::ReadFile(dir_ / "requests"));
      for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
      return lines.size() >= n;
    });
    return lines;
  }

  // Stop sends SIGTERM and returns the exit status.
  int Stop() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Tells TearDown that the process is already reaped. A sink ended by a signal gives -1 below,
    // so expecting 0 demands an orderly exit.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  static inline fs::path tlsDir_;
  testsupport::TempDir tmp_{"bm-sink-http"};
  const fs::path dir_ = tmp_.Path();
  pid_t pid_ = -1;
  int httpPort_ = 0;
  int httpsPort_ = 0;
};

TEST_F(SinkHttp, RecordsAGzipBodyOverHttpsAndKeepsTheTokenOut) {
  auto client = Client(true);
  client->set_compress(true);  // gzip request bodies
  auto res = client->Put("/v2/hosts/1/agents/bm-mysql-metrics/config/current?version=1",
                         R"({"Elems":{"api-uri":{"value":"x"}}})", "application/json");
  // The rule for "/v2/hosts/*" redirects.
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  // The client does not follow redirects unless asked to, so the 307 itself can be checked.
  EXPECT_EQ(res->status, 307);
  EXPECT_EQ(res->get_header_value("Location"), "https://127.0.0.1:1/v2/x");

  res = client->Put("/v2/queries", R"([{"id":"12345","digest":"select ?"}])", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");  // no rule: the default answer to a write has no body

  const auto requests = Requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["scheme"], "https");
  EXPECT_EQ(requests[0]["method"], "PUT");
  EXPECT_EQ(requests[0]["path"], "/v2/hosts/1/agents/bm-mysql-metrics/config/current");
  EXPECT_EQ(requests[0]["query"], "version=1");
  // The log keeps the header as it was sent but holds the body decompressed and parsed, which is
  // why it can be compared with plain JSON below.
  EXPECT_EQ(requests[0]["headers"]["Content-Encoding"], "gzip");
  EXPECT_EQ(requests[0]["headers"]["Authorization"], "[redacted]");
  EXPECT_EQ(requests[0]["body"], json::parse(R"({"Elems":{"api-uri":{"value":"x"}}})"));
  EXPECT_EQ(requests[0]["status"], 307);
  EXPECT_EQ(requests[1]["body"], json::parse(R"([{"id":"12345","digest":"select ?"}])"));
  // Searches the raw text of the log, so the token would be found in whatever field it turned up.
  EXPECT_EQ(testproc::ReadFile(dir_ / "requests").find(kToken), std::string::npos);

  // The sink is stopped first so that its printed output is complete when it is read.
  EXPECT_EQ(Stop(), 0);
  EXPECT_EQ(testproc::ReadFile(dir_ / "out"),
            "https PUT /v2/hosts/1/agents/bm-mysql-metrics/config/current?version=1 307\n"
            "https PUT /v2/queries 200\n");
}

TEST_F(SinkHttp, AnswersFromRulesAndRefusesAWrongToken) {
  const struct {
    const char* what;
    bool tls;
    std::string token;
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"rule with status 500", false, kToken, "POST", "/v2/events", 500, R"({"error":"down"})"},
      {"same path, other method: default", false, kToken, "GET", "/v2/events", 200, "{}"},
      {"wrong token", true, "t0ken-for-test", "POST", "/v2/events", 401, R"({"error":"unauthorized"})"},
      {"no token", false, "", "GET", "/v2/hosts", 401, R"({"error":"unauthorized"})"},
      {"outside the API", false, kToken, "GET", "/v1/queries/samples", 404, R"({"error":"not found"})"},
  };
  for (const auto& c : cases) {
    auto client = Client(c.tls, c.token);
    // Only "POST" is told apart; a case with another method name would be sent as a GET.
    auto res = std::string(c.method) == "POST" ? client->Post(c.path, "{}", "application/json") : client->Get(c.path);
    ASSERT_TRUE(res) << c.what << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status) << c.what;
    EXPECT_EQ(res->body, c.body) << c.what;
  }
  const auto requests = Requests(std::size(cases));
  ASSERT_EQ(requests.size(), std::size(cases));
  // The requests go out one after another, so line i of the log belongs to case i. The refused and
  // unknown ones are logged too.
  for (size_t i = 0; i < requests.size(); ++i) EXPECT_EQ(requests[i]["status"], cases[i].status) << i;
}

TEST_F(SinkHttp, AGetWithABodyClosesItsConnectionInsteadOfCorruptingTheNext) {
  // The agent sends its configuration and credential reads as GETs with a small gzip body.
  auto client = Client(false);
  // The request is built by hand so that a GET can carry a body.
  httplib::Request get;
  get.method = "GET";
  get.path = "/v2/hosts/1/credentials?type=mysql";
  get.body = "{}";
  get.set_header("Content-Type", "application/json");
  auto res = client->send(get);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 307);
  // Body bytes left unread on a kept-alive connection would be taken for the start of the next
  // request; closing it rules that out.
  EXPECT_EQ(res->get_header_value("Connection"), "close");
  res = client->Get("/v2/ping");  // a new connection
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 200);
}

TEST_F(SinkHttp, ABodyThatIsNoGzipIsRefusedAndRecorded) {
  auto client = Client(false);
  // The header claims gzip while the body is plain text, so decompressing it must fail.
  auto res = client->Post("/v2/events", {{"Content-Encoding", "gzip"}}, "not gzip at all", "application/json");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->status, 400);
  EXPECT_EQ(res->get_header_value("Connection"), "close");
  const auto requests = Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  // A body that could not be decoded is logged as null, but the request still gets its line and
  // its status.
  EXPECT_EQ(requests[0]["body"], nullptr);
  EXPECT_EQ(requests[0]["status"], 400);
}

TEST_F(SinkHttp, AStalledAnswerTimesTheClientOutAndDoesNotHoldUpTheStop) {
  auto client = Client(false);
  client->set_read_timeout(300ms);
  auto res = client->Post("/v2/queries/samples", "[]", "application/json");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), httplib::Error::Read);
  // The request is in the log although its answer never went out, so it must be recorded without
  // waiting for the delay to pass.
  EXPECT_EQ(Requests(1).size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Stop(), 0);
  // A minute leaves room for a slow machine and is still far below the 600 seconds that a stop
  // waiting for the stalled answer would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);  // the rule asks for ten minutes
}

TEST_F(SinkHttp, SlowClientsStarveNeitherThePagesNorTheApiAndAreCutOff) {
  // Far more than the HTTP library's own pool of threads, and silent TLS connections besides.
  SlowClients slow(httpPort_, 150, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  SlowClients silentTls(httpsPort_, 20, "");
  for (int round = 0; round < 3; ++round) {
    slow.Trickle();
    auto page = Client(false, "");
    page->set_connection_timeout(2s);
    page->set_read_timeout(2s);
    auto res = page->Get("/");
    ASSERT_TRUE(res) << "the page, round " << round << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    res = page->Get("/metrics");
    ASSERT_TRUE(res) << "/metrics, round " << round << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    auto api = Client(true);
    api->set_connection_timeout(2s);
    api->set_read_timeout(2s);
    res = api->Get("/v2/hosts");
    ASSERT_TRUE(res) << "the API, round " << round << ": " << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    std::this_thread::sleep_for(500ms);
  }
  // A head still unfinished when the request's read time is up ends its connection.
  EXPECT_TRUE(testproc::Eventually(
      [&] {
        slow.Trickle();
        std::this_thread::sleep_for(200ms);
        return slow.Closed() == 150 && silentTls.Closed() == 20;
      },
      20s))
      << slow.Closed() << " slow and " << silentTls.Closed() << " silent TLS connections closed";
}

}  // namespace
