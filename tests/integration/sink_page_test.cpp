// The real bm-sink program as a Prometheus source and a web page: it is fed a recorded minute
// and a half of packets, events, a check-in and digests, then Prometheus' own linter reads its
// /metrics and headless Chromium draws its page.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tests/integration/browser.h"
#include "tests/support/process_helpers.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kToken = "t0ken-for-page-tests";
// An event text that would run script if the page took it for HTML.
constexpr const char* kHostileText =
    "<img src=x onerror=\"document.title='pwned'\"><script>document.title='pwned'</script>";

struct Record {
  std::string name;
  char type;
  double value;
};

// packet encodes the agent's binary packet: a 16-byte header and the records, big-endian.
std::vector<uint8_t> packet(uint64_t host, uint32_t ts, const std::vector<Record>& records) {
  std::vector<uint8_t> p(16);
  auto put = [&p](uint64_t v, int bytes, size_t at) {
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v);
  };
  for (const Record& r : records) {
    const size_t at = p.size();
    p.resize(at + 10 + r.name.size());
    uint64_t bits = 0;
    std::memcpy(&bits, &r.value, sizeof bits);
    put(bits, 8, at);
    p[at + 8] = static_cast<uint8_t>(r.type);
    p[at + 9] = static_cast<uint8_t>(r.name.size());
    std::memcpy(&p[at + 10], r.name.data(), r.name.size());
  }
  put(p.size(), 2, 0);
  put(records.size(), 2, 2);
  put(host, 8, 4);
  put(ts, 4, 12);
  return p;
}

// Fixture verbs: the sink runs for the whole suite with its recorded input; Get reads a page.
class SinkPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/bm-sink-page.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    pid_ = testproc::Spawn(
        BM_SINK_PROGRAM,
        {"--unix", (dir_ / "sock").string(), "--http", "0", "--token", kToken, "--pid-file", (dir_ / "pid").string()},
        {.err = dir_ / "err"});
    ASSERT_GT(pid_, 0);
    ASSERT_TRUE(testproc::Eventually([] { return fs::exists(dir_ / "pid"); })) << testproc::ReadFile(dir_ / "err");
    const std::string err = testproc::ReadFile(dir_ / "err");
    httpPort_ = port(err, "http");
    ASSERT_GT(httpPort_, 0) << err;
    feed();
    // The last packet's total shows when the sink has taken them all.
    ASSERT_TRUE(testproc::Eventually([] {
      return Get("/metrics").find("mysql_status_questions_total{host=\"1\"} 5450\n") != std::string::npos;
    })) << Get("/metrics");
  }

  static void TearDownTestSuite() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      EXPECT_EQ(testbrowser::WaitFor(pid_, 10s), 0);
    }
    fs::remove_all(dir_);
  }

  // port reads the port the sink says it listens on for scheme, or gives 0.
  static int port(const std::string& err, const std::string& scheme) {
    std::smatch m;
    if (!std::regex_search(err, m, std::regex("listening on " + scheme + " 127\\.0\\.0\\.1:([0-9]+)"))) return 0;
    return std::stoi(m[1]);
  }

  // feed streams 90 seconds of one host's samples, ending now, as the agent does over its Unix
  // socket (which, unlike UDP, loses nothing to a slow reader), then sends the service's records.
  static void feed() {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s", (dir_ / "sock").c_str());
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << std::strerror(errno);
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    for (uint32_t i = 0; i < 90; ++i) {
      const double t = i;
      const std::vector<uint8_t> p = packet(1, now - 89 + i,
                                            {{"mysql.status.questions", 'd', 1000 + 50 * t},
                                             {"mysql.status.com_select", 'd', 500 + 30 * t},
                                             {"mysql.status.threads_running", 'g', 1.0 + i % 4},
                                             {"mysql.status.threads_connected", 'g', 8},
                                             {"mysql.status.innodb_buffer_pool_pages_data", 'g', 900 + t},
                                             {"mysql.status.innodb_buffer_pool_pages_dirty", 'g', 40.0 + i % 7},
                                             {"mysql.status.innodb_buffer_pool_pages_free", 'g', 7000 - t},
                                             {"mysql.status.innodb_buffer_pool_pages_total", 'g', 8191},
                                             {"host.totals.queries.latency.band_0000000us_0000100us.count", 'c', 30},
                                             {"host.totals.queries.latency.band_0000100us_0001000us.count", 'c', 15},
                                             {"host.queries.q.00000000000004d2.time_us", 'c', 8000},
                                             {"host.queries.q.00000000000004d2.tput", 'c', 20},
                                             {"host.queries.q.000000000000162e.time_us", 'c', 1500},
                                             {"host.queries.q.000000000000162e.tput", 'c', 5},
                                             {"host.dbs.d.tput", 'c', 25},
                                             {"aurora.status.replicas.avg_lag_ms", 'g', 12}});
      ASSERT_EQ(write(fd, p.data(), p.size()), static_cast<ssize_t>(p.size()));
    }
    close(fd);

    httplib::Client api("127.0.0.1", httpPort_);
    api.set_bearer_token_auth(kToken);
    auto post = [&](const char* method, const std::string& path, const std::string& body) {
      auto answer = std::string(method) == "PUT" ? api.Put(path, body, "application/json")
                                                 : api.Post(path, body, "application/json");
      ASSERT_TRUE(answer) << path;
      ASSERT_EQ(answer->status, 200) << path;
    };
    const std::string at = std::to_string(now - 30);
    post("POST", "/v2/events",
         R"({"start":)" + at +
             R"(,"host":1,"type":"Database Configuration Change","level":"info",)"
             R"("message":"max_connections changed from '151' to '300'"})");
    post("POST", "/v2/events",
         R"({"start":)" + std::to_string(now - 10) + R"(,"host":1,"type":"Hostile","level":"warn","message":)" +
             nlohmann::json(kHostileText).dump() + "}");
    post("POST", "/v2/hosts/1/agents/bm-mysql-metrics/checkin",
         R"({"pid":4242,"version":"1.9.124","started":)" + at + R"(,"sha":"","ts":)" + at +
             R"(,"tasks":[{"name":"getStatus","status":"OK","event":"","ts":)" + at + "}]}");
    post("PUT", "/v2/queries",
         R"([{"id":"1234","created":0,"type":"q","digest":"select * from orders where id = ?"},)"
         R"({"id":"5678","created":0,"type":"q","digest":"update orders set total = ? where id = ?"}])");
    // A deadlock between the two queries, as the InnoDB status collector reports it.
    post("POST", "/v2/events",
         R"({"start":)" + std::to_string(now - 20) +
             R"(,"host":1,"type":"MySQL deadlock","level":"warn","digest":"1234","metric":)"
             R"("host.queries.q.00000000000004d2.time_us","message":)"
             R"("Query 00000000000004d2 was killed due to a deadlock with query 000000000000162e"})");
    // Samples as the agent sends them: a JSON plan, a classic plan, an EXPLAIN error, none.
    const std::string ts = std::to_string(now - 5);
    post("POST", "/v2/queries/samples",
         R"([{"query":"1234","db":"shop","user":"app","origin":"10.0.0.7","host":1,"ts":)" + ts +
             R"(,"latency":0.0042,"text":"U0VMRUNUICogRlJPTSBvcmRlcnMgV0hFUkUgaWQgPSA0Mg==","truncated":false,)"
             R"("plan":{"ExplainType":"mysql/json/1","query_block":{"select_id":1,"table":{"table_name":"orders",)"
             R"("access_type":"const","possible_keys":["PRIMARY"],"key":"PRIMARY","rows_examined_per_scan":1,)"
             R"("filtered":"100.00"}},"ExplainWarnings":[]},"FailedRules":null},)"
             R"({"query":"1234","db":"shop","user":"report","host":1,"ts":)" +
             ts +
             R"(,"latency":0.0031,"text":"U0VMRUNUICogRlJPTSBvcmRlcnMgV0hFUkUgaWQgPSA3","truncated":false,)"
             R"("plan":{"ExplainType":"mysql/classic/conv/1","query_block":{"select_id":1,"table":{)"
             R"("table_name":"orders_archive","access_type":"ALL","rows":5000,"using_filesort":true}},)"
             R"("ExplainWarnings":[]},"FailedRules":null},)"
             R"({"query":"5678","db":"shop","user":"app","host":1,"ts":)" +
             ts +
             R"(,"latency":0.02,"text":"VVBEQVRFIG9yZGVycyBTRVQgdG90YWwgPSAxIFdIRVJFIGlkID0gNDI=","truncated":false,)"
             R"("FailedRules":null,"explainError":{"code":1142,"codeStr":"1142","message":"UPDATE command denied"}}])");
  }

  // DumpDom has headless Chromium draw url and gives its DOM.
  static std::string DumpDom(const std::string& url, const std::string& name) {
    return testbrowser::DumpDom(testbrowser::OnPath("chromium"), url, dir_, name);
  }

  static std::string PageUrl(const std::string& rest = "") {
    return "http://127.0.0.1:" + std::to_string(httpPort_) + "/" + rest;
  }

  static std::string Get(const std::string& path) {
    httplib::Client client("127.0.0.1", httpPort_);
    auto answer = client.Get(path);
    if (!answer || answer->status != 200) return "";
    return answer->body;
  }

  static inline fs::path dir_;
  static inline pid_t pid_ = -1;
  static inline int httpPort_ = 0;
};

TEST_F(SinkPage, PrometheusLinterAcceptsTheExposition) {
  const fs::path promtool = testbrowser::OnPath("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool (Debian's prometheus package) is not installed";
  const std::string metrics = Get("/metrics");
  EXPECT_NE(metrics.find("host_queries_q_00000000000004d2_time_seconds_total{host=\"1\"} 0.72\n"), std::string::npos)
      << metrics;
  std::ofstream(dir_ / "metrics") << metrics;
  const std::string check = promtool.string() + " check metrics <" + (dir_ / "metrics").string() + " >" +
                            (dir_ / "promtool.out").string() + " 2>&1";
  EXPECT_EQ(std::system(check.c_str()), 0) << testproc::ReadFile(dir_ / "promtool.out");
}

TEST_F(SinkPage, ChromiumDrawsThePlotsAndShowsEventsAsText) {
  if (testbrowser::OnPath("chromium").empty()) GTEST_SKIP() << "chromium (Debian's chromium package) is not installed";
  const std::string dom = DumpDom(PageUrl(), "page");
  ASSERT_NE(dom.find("data-updates="), std::string::npos) << "the page never drew its data:\n" << dom;

  // Each plot laid out points: one a second, less the first second of the totals drawn as rates.
  const struct {
    const char* chart;
    int points;
  } charts[] = {
      {"Queries", 2 * 89}, {"Threads", 2 * 90}, {"InnoDB buffer pool", 3 * 90}, {"Query latency bands", 2 * 90},
      {"events", 3},
  };
  for (const auto& c : charts) {
    const std::regex canvas(std::string("<canvas[^>]*data-chart=\"") + c.chart + "\"[^>]*data-points=\"([0-9]+)\"");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dom, m, canvas)) << c.chart << ":\n" << dom;
    EXPECT_EQ(std::stoi(m[1]), c.points) << c.chart;
  }
  EXPECT_NE(dom.find("max_connections changed from '151' to '300'"), std::string::npos);
  EXPECT_NE(dom.find("select * from orders where id = ?"), std::string::npos);
  EXPECT_NE(dom.find("<tr class=\"state-OK\"><td>getStatus</td><td>OK</td>"), std::string::npos) << dom;
  // The three events are marked on the plots' time axis.
  EXPECT_TRUE(std::regex_search(dom, std::regex("data-chart=\"Threads\"[^>]*data-marks=\"3\""))) << dom;
  // The deadlock names both statements.
  const size_t deadlock = dom.find("was killed due to a deadlock with query 000000000000162e");
  ASSERT_NE(deadlock, std::string::npos);
  const std::string row = dom.substr(deadlock, dom.find("</tr>", deadlock) - deadlock);
  EXPECT_NE(row.find("select * from orders where id = ?"), std::string::npos) << row;
  EXPECT_NE(row.find("update orders set total = ? where id = ?"), std::string::npos) << row;
  // The hostile event shows as its text; it made no element and ran nothing.
  EXPECT_NE(dom.find("&lt;img src=x onerror=\"document.title='pwned'\"&gt;&lt;script&gt;"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  EXPECT_NE(dom.find("<title>bm-sink: live view</title>"), std::string::npos);
}

TEST_F(SinkPage, ChromiumShowsAQuerysOwnViewWithItsSamplesAndPlans) {
  if (testbrowser::OnPath("chromium").empty()) GTEST_SKIP() << "chromium (Debian's chromium package) is not installed";
  const std::string dom = DumpDom(PageUrl("#query=00000000000004d2"), "query");
  const size_t at = dom.find("<section id=\"query\" data-query=\"00000000000004d2\" data-samples=\"2\">");
  ASSERT_NE(at, std::string::npos) << dom;
  const std::string view = dom.substr(at, dom.find("</section>", at) - at);
  // 20 executions a second for 90 seconds, 8 ms of them: 0.72 s in all.
  EXPECT_NE(view.find("<td>1800</td><td>0.720</td><td>0.400</td>"), std::string::npos) << view;
  EXPECT_NE(view.find("databases: shop; users: app, report"), std::string::npos) << view;
  // Both samples with their texts, the JSON plan and the classic one drawn as tables.
  EXPECT_NE(view.find("SELECT * FROM orders WHERE id = 42"), std::string::npos) << view;
  EXPECT_NE(view.find("<td>orders</td><td>const</td><td>PRIMARY</td><td>PRIMARY</td>"), std::string::npos) << view;
  EXPECT_NE(view.find("<td>orders_archive</td><td>ALL</td>"), std::string::npos) << view;
  EXPECT_NE(view.find("using filesort"), std::string::npos) << view;
  EXPECT_NE(view.find("Events that name it"), std::string::npos) << view;
  EXPECT_TRUE(std::regex_search(view, std::regex("data-chart=\"query\"[^>]*data-points=\"[1-9]"))) << view;

  // The other query's sample says why it has no plan.
  const std::string other = DumpDom(PageUrl("#query=000000000000162e"), "other");
  EXPECT_NE(other.find("EXPLAIN refused: error 1142: UPDATE command denied"), std::string::npos) << other;
}

TEST_F(SinkPage, RefusesWhatItDoesNotServe) {
  httplib::Client client("127.0.0.1", httpPort_);
  // A body is never read: the sink answers and closes. The body is small enough to arrive whole
  // with the headers; a larger one could still be on its way when the connection closes, and the
  // client would see the close instead of the answer.
  auto post = client.Post("/metrics", std::string(512, 'x'), "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
  auto del = client.Delete("/");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 405);
  auto other = client.Get("/etc/passwd");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);
  auto head = client.Head("/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

}  // namespace
