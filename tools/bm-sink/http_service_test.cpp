/*
 * Tests the rule parser and matcher, the log line format, the service and, at the end, a listener
 * over real sockets. The service tests need no network: they build requests with request(), call
 * Handle directly and read the output back from temporary or in-memory files. Where many inputs
 * share one check they sit in a table, and the message or trace names the case that failed. Each
 * test makes its own service and outputs, so the tests do not depend on their order.
 */
#include "tools/bm-sink/http_service.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "tools/bm-sink/mem_file.h"
#include "tools/bm-sink/pages.h"

namespace sink {
namespace {

using nlohmann::json;

// The first rule sets every field and the second only method and path, so the second shows the
// defaults.
TEST(ParseRules, ReadsFieldsAndDefaults) {
  auto rules = ParseRules(R"([
    {"method": "POST", "path": "/v2/events", "status": 500, "body": {"error": "x"},
     "headers": {"X-Bm-Meta-A": "1"}, "delay_ms": 250},
    {"method": "*", "path": "/v2/hosts/*"}
  ])");
  ASSERT_TRUE(rules) << rules.error().Message();
  ASSERT_EQ(rules->size(), 2u);
  const Rule& a = (*rules)[0];
  EXPECT_EQ(a.method, "POST");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error":"x"})");  // a JSON value is sent as its text
  EXPECT_EQ(a.headers.at("X-Bm-Meta-A"), "1");
  EXPECT_EQ(a.delayMs, 250u);
  const Rule& b = (*rules)[1];
  EXPECT_EQ(b.method, "");  // "*" is any method
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "{}");
  EXPECT_EQ(b.delayMs, 0u);
}

// Messages are compared whole, so the rule's index and the field's name are part of what callers
// can rely on. The case with a 3 in second place shows that a good first rule does not save the
// list, and 99 sits just below the lowest status allowed.
TEST(ParseRules, RefusesWhatItCannotHonour) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"path": "/v2/x"})", "rules: not a JSON list"},
      {R"([{"path": "/v2/x"}, 3])", "rules[1]: not an object"},
      {R"([{"status": 500}])", "rules[0]: no \"path\""},
      {R"([{"path": "/v2/x", "status": 99}])", "rules[0]: bad or unknown field \"status\""},
      {R"([{"path": "/v2/x", "status": "500"}])", "rules[0]: bad or unknown field \"status\""},
      {R"([{"path": "/v2/x", "delay_ms": -1}])", "rules[0]: bad or unknown field \"delay_ms\""},
      {R"([{"path": "/v2/x", "delay": 5}])", "rules[0]: bad or unknown field \"delay\""},  // misspelt
      {R"([{"path": "/v2/x", "headers": {"A": 1}}])", "rules[0]: header \"A\" is not a string"},
  };
  for (const auto& c : cases) {
    auto rules = ParseRules(c.json);
    // ASSERT rather than EXPECT, because the next line reads the error, which exists only when
    // parsing failed.
    ASSERT_FALSE(rules) << c.json;
    EXPECT_EQ(rules.error().Message(), c.error) << c.json;
  }
}

// Each rule has a status of its own, 501 to 504, so the status found tells which rule matched. The
// order of the list is part of the test: the exact rule with 503 stands behind a prefix that
// covers it and is never reached.
TEST(MatchRule, FirstMatchByMethodAndExactOrPrefixPath) {
  auto rules = ParseRules(R"([
    {"method": "POST", "path": "/v2/events", "status": 501},
    {"path": "/v2/hosts/*", "status": 502},
    {"path": "/v2/hosts/1", "status": 503},
    {"path": "*", "status": 504}
  ])");
  ASSERT_TRUE(rules);
  // "/v2/hosts/" matches the prefix rule with nothing after the prefix, while "/v2/host" is too
  // short for it and drops to the catch-all.
  const struct {
    const char* method;
    const char* path;
    int status;  // 0: no rule
  } cases[] = {
      {"POST", "/v2/events", 501},   {"GET", "/v2/events", 504},  // method differs: falls through to the catch-all
      {"POST", "/v2/events/x", 504},                              // exact path only
      {"PUT", "/v2/hosts/1", 502},                                // the earlier prefix rule wins
      {"GET", "/v2/hosts/", 502},    {"GET", "/v2/host", 504},
  };
  for (const auto& c : cases) {
    const Rule* rule = MatchRule(*rules, c.method, c.path);
    ASSERT_NE(rule, nullptr) << c.method << " " << c.path;
    EXPECT_EQ(rule->status, c.status) << c.method << " " << c.path;
  }
  // Takes away the catch-all, without which a path can go unmatched and the null result be seen.
  rules->pop_back();
  EXPECT_EQ(MatchRule(*rules, "GET", "/v2/other"), nullptr);
}

// Builds an API request with a bearer token and no body. The lower-case header name makes each
// test that uses it also check that authorized and the redaction ignore case.
Request request(std::string method, std::string path, std::string token) {
  Request r;
  r.scheme = "http";
  r.method = std::move(method);
  r.path = std::move(path);
  r.headers.emplace("authorization", "Bearer " + token);  // header names are case-insensitive
  r.headers.emplace("Content-Type", "application/json");
  return r;
}

TEST(FormatRequestLine, RedactsTheTokenAndEmbedsJsonBodies) {
  Request r = request("PUT", "/v2/hosts/1/credentials", "s3cret");
  r.query = "type=mysql";
  r.body = R"({"user":"bm"})";
  const std::string line = FormatRequestLine(r, 201);
  // Searches the raw line rather than one field, so a token leaking anywhere in it is caught.
  EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
  // Both sides are parsed first, so the order of keys and the spacing do not matter here.
  EXPECT_EQ(json::parse(line), json::parse(R"({"scheme":"http","method":"PUT",
      "path":"/v2/hosts/1/credentials","query":"type=mysql",
      "headers":{"Content-Type":"application/json","authorization":"[redacted]"},
      "body":{"user":"bm"},"status":201})"));

  // A missing and an empty body are both recorded as null. The single byte ff comes back as ef bf
  // bd, the UTF-8 form of U+FFFD, and [1,2] is embedded as a list, not as the string "[1,2]".
  const struct {
    std::optional<std::string> body;
    json recorded;
  } bodies[] = {
      {std::nullopt, nullptr},
      {"", nullptr},
      {"plain \xff text", "plain \xef\xbf\xbd text"},  // not JSON: a string, bad UTF-8 replaced
      {"[1,2]", json::array({1, 2})},
  };
  for (const auto& b : bodies) {
    r.body = b.body;
    EXPECT_EQ(json::parse(FormatRequestLine(r, 200))["body"], b.recorded) << b.body.value_or("(none)");
  }
}

// The table also fixes the order of the checks. A wrong token on a path with a rule gets 401, not
// the rule's 500, and a path outside the API gets 404 although its token is right.
TEST(Service, AnswersFromRulesBehindTheTokenAndRecordsEveryRequest) {
  auto rules = ParseRules(R"([{"path": "/v2/events", "status": 500, "body": "down",
                               "headers": {"Content-Type": "text/plain"}}])");
  ASSERT_TRUE(rules);
  std::FILE* requests = std::tmpfile();
  std::FILE* print = std::tmpfile();
  Service service({.token = "tok", .rules = *rules, .requests = requests, .print = print});

  const struct {
    Request request;
    int status;
    std::string body;
  } cases[] = {
      {request("POST", "/v2/events", "tok"), 500, "down"},
      {request("GET", "/v2/hosts", "tok"), 200, "{}"},  // no rule: the default
      {request("POST", "/v2/events", "tok2"), 401, R"({"error":"unauthorized"})"},
      {request("POST", "/v2/events", "to"), 401, R"({"error":"unauthorized"})"},
      {request("GET", "/v1/queries/samples", "tok"), 404, R"({"error":"not found"})"},
  };
  for (const auto& c : cases) {
    const Response response = service.Handle(c.request);
    EXPECT_EQ(response.status, c.status) << c.request.method << " " << c.request.path;
    EXPECT_EQ(response.body, c.body) << c.request.method << " " << c.request.path;
  }
  // With no headers at all, authorized finds nothing to compare and must refuse.
  Request anonymous = request("GET", "/v2/hosts", "");
  anonymous.headers.clear();
  EXPECT_EQ(service.Handle(anonymous).status, 401);

  // Rewinds, reads to the end and closes the file, so it can be used once per file and only after
  // the last Handle call.
  auto read = [](std::FILE* f) {
    std::rewind(f);
    std::string text;
    for (int c; (c = std::fgetc(f)) != EOF;) text += static_cast<char>(c);
    std::fclose(f);
    return text;
  };
  const std::string recorded = read(requests);
  // Five table cases and the anonymous request make 6 lines: refused requests are logged as well.
  EXPECT_EQ(std::count(recorded.begin(), recorded.end(), '\n'), 6);
  // Holds for the whole log only as long as no path or body in the table contains "tok".
  EXPECT_EQ(recorded.find("tok"), std::string::npos);
  EXPECT_EQ(read(print),
            "http POST /v2/events 500\nhttp GET /v2/hosts 200\nhttp POST /v2/events 401\n"
            "http POST /v2/events 401\nhttp GET /v1/queries/samples 404\nhttp GET /v2/hosts 401\n");
}

// Both services write to the same two files, so a record that failing should have left out would
// show up beside the others. Every record carries a different id, which tells from the text which
// call it came from.
TEST(Service, KeepsTheRecordsItTakesOneALine) {
  auto rules = ParseRules(R"([{"method": "PUT", "path": "/v2/queries", "status": 503}])");
  ASSERT_TRUE(rules);
  MemFile queries;
  MemFile samples;
  Service service({.token = "tok", .rules = {}, .queries = queries.get(), .samples = samples.get()});
  Service failing({.token = "tok", .rules = *rules, .queries = queries.get(), .samples = samples.get()});

  // Sets the body as withBody would after reading it; the token is always the right one, so each
  // status comes from the records check or a rule.
  auto call = [](std::string method, std::string path, std::string body) {
    Request r = request(std::move(method), std::move(path), "tok");
    r.body = std::move(body);
    return r;
  };
  // The refused list with id 4 must leave no trace, though its first element is a valid record:
  // lines are written only after the whole body has been checked. The single digest posted to
  // "/v2/queries" is not a records call, so its body is not checked and it gets the default 200.
  const struct {
    Service& service;
    Request request;
    int status;
  } cases[] = {
      {service, call("PUT", "/v2/queries", R"([{"id":"2","digest":"select ?","created":0},{"id":"1","digest":""}])"),
       200},
      {service, call("POST", "/v2/queries/samples", R"([{"query":"2","text":"c2VsZWN0IDE="}])"), 200},
      {service, call("PUT", "/v2/queries", "[]"), 200},                            // nothing to keep
      {service, call("PUT", "/v2/queries", R"({"id":"3"})"), 400},                 // not a list
      {service, call("PUT", "/v2/queries", R"([{"id":"4"},5])"), 400},             // not all records
      {service, call("POST", "/v2/queries/samples", "[{\"query\":"), 400},         // cut short
      {service, call("POST", "/v2/queries", R"({"id":"6","digest":"x"})"), 200},   // a single digest: not kept
      {failing, call("PUT", "/v2/queries", R"([{"id":"7","digest":"x"}])"), 503},  // refused: not taken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.method + " " + c.request.path + " " + *c.request.body);
    EXPECT_EQ(c.service.Handle(c.request).status, c.status);
  }
  // Each record as sent, keys in their order.
  EXPECT_EQ(queries.Text(), "{\"id\":\"2\",\"digest\":\"select ?\",\"created\":0}\n{\"id\":\"1\",\"digest\":\"\"}\n");
  // One line from one call: the sample that was cut short added nothing.
  EXPECT_EQ(samples.Text(), "{\"query\":\"2\",\"text\":\"c2VsZWN0IDE=\"}\n");
}

// Pages takes the time from a function, here fixed at 50, the same second as the observation, so
// the result does not depend on the real clock.
TEST(Service, ServesThePagesToGetAndHeadOnlyWithoutTokenOrRecord) {
  MetricStore store;
  LivePage page;
  store.Observe({.host = 1, .ts = 50, .name = "mysql.status.threads_running", .type = 'g', .value = 2});
  const Pages pages(store, page, "/* chart */", [] { return 50u; });
  MemFile requests;
  Service service({.token = "tok", .rules = {}, .requests = requests.get(), .pages = &pages});

  const struct {
    const char* method;
    const char* path;
    int status;
    const char* contentType;
  } cases[] = {
      {"GET", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"HEAD", "/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"GET", "/", 200, "text/html; charset=utf-8"},
      {"GET", "/live.js", 200, "text/javascript; charset=utf-8"},
      {"GET", "/live.json", 200, "application/json"},
      {"GET", "/chart.js", 200, "text/javascript; charset=utf-8"},
      {"POST", "/metrics", 405, "text/plain"},
      {"PUT", "/", 405, "text/plain"},
      {"DELETE", "/live.json", 405, "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request r = request(c.method, c.path, "");
    // Drops the authorization that request() adds, so the pages answer with no credentials at all.
    r.headers.clear();
    const Response response = service.Handle(r);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.at("Content-Type"), c.contentType);
    if (c.status == 405) {
      EXPECT_EQ(response.headers.at("Allow"), "GET, HEAD");
    } else {
      EXPECT_TRUE(response.headers.contains("Content-Security-Policy"));
    }
  }
  // The name's dots appear as underscores and the host as a label: value 2 of
  // mysql.status.threads_running on host 1 becomes mysql_status_threads_running{host="1"} 2.
  EXPECT_NE(service.Handle(request("GET", "/metrics", "")).body.find("mysql_status_threads_running{host=\"1\"} 2\n"),
            std::string::npos);
  // Must stand before the next call, which is logged: "/metrics.html" is no page, so it goes
  // through the API's checks and gets 404 for its prefix.
  EXPECT_EQ(requests.Text(), "");                                              // the pages are not API traffic
  EXPECT_EQ(service.Handle(request("GET", "/metrics.html", "")).status, 404);  // not a page: the API's answer
  EXPECT_NE(requests.Text().find("/metrics.html"), std::string::npos);

  const Pages without(store, page, "", [] { return 50u; });
  Service bare({.token = "tok", .rules = {}, .pages = &without});
  EXPECT_EQ(bare.Handle(request("GET", "/chart.js", "")).status, 404);
}

// Observations arrive on the event loop while the HTTP workers read the pages and post events.
TEST(Service, PagesReadWhileObservationsArrive) {
  // The store and the page are reached two ways at once: loop calls Observe directly, while the
  // main thread goes through the service, both as watchers and as page data. The service's mutex
  // does not cover the direct calls, so both types need locking of their own.
  MetricStore store({.maxSeries = 50, .maxAgeSeconds = 5});
  LivePage page({.windowSeconds = 5, .maxEvents = 3});
  const Pages pages(store, page, "", [] { return 1000u; });
  Service service({.token = "tok", .rules = {}, .watchers = {&store, &page}, .pages = &pages});
  std::thread loop([&] {
    // Seconds 900 to 1099 with two names make 400 observations, each given to both objects. The
    // hosts cycle through 0, 1 and 2, so there are 6 series, well below the limit of 50.
    for (uint32_t ts = 900; ts < 1100; ++ts) {
      for (const char* name : {"mysql.status.questions", "host.queries.q.00000000000000ab.time_us"}) {
        const Observation o{.host = ts % 3, .ts = ts, .name = name, .type = 'c', .value = 1};
        store.Observe(o);
        page.Observe(o);
      }
    }
  });
  // EXPECT and not ASSERT inside this loop: an early return would destroy a thread that is still
  // joinable, which ends the program.
  for (int i = 0; i < 200; ++i) {
    Request event = request("POST", "/v2/events", "tok");
    event.body = R"({"type":"t","message":"m"})";
    EXPECT_EQ(service.Handle(event).status, 200);
    EXPECT_EQ(service.Handle(request("GET", i % 2 ? "/metrics" : "/live.json", "")).status, 200);
  }
  // The thread uses locals by reference, so it must finish before they go out of scope.
  loop.join();
  // 200 events were posted, but maxEvents keeps 3.
  EXPECT_EQ(json::parse(service.Handle(request("GET", "/live.json", "")).body)["events"].size(), 3u);
}

// The rule's delay is 600000 ms, ten minutes, so a Stop that did not work would show as a test
// that hangs. Stop comes before Handle, which covers delays that begin after it; the answer itself
// is still the rule's 200.
TEST(Service, StopEndsAStalledAnswer) {
  auto rules = ParseRules(R"([{"path": "/v2/slow", "delay_ms": 600000}])");
  ASSERT_TRUE(rules);
  Service service({.token = "tok", .rules = *rules, .requests = nullptr, .print = nullptr});
  service.Stop();
  EXPECT_EQ(service.Handle(request("GET", "/v2/slow", "tok")).status, 200);  // returns at once
}

TEST(HttpListener, CutsARequestSlowToArriveAndServesOthersMeanwhile) {
  using namespace std::chrono_literals;
  // Declared before the listener and so destroyed after it, as the handlers use the service until
  // the listener has joined its thread.
  Service service({.token = "tok", .rules = {}, .requests = nullptr, .print = nullptr});
  // The 500 ms read limit is well below the 2 s idle limit and the 5 s wait further down, so the
  // cut is seen soon and can be told from an idle timeout.
  auto listener = HttpListener::Create(service, 0, std::nullopt, {.requestRead = 500ms, .idle = 2s});
  ASSERT_TRUE(listener) << listener.error().Message();
  (*listener)->Start();

  httplib::Client client("127.0.0.1", (*listener)->port());
  client.set_bearer_token_auth("tok");
  client.set_read_timeout(2s);
  // A first request alone: the HTTP library sets up its static tables in it, out of sight of the
  // thread sanitizer (the library is not instrumented), which would take the next threads'
  // reads of them for races.
  ASSERT_TRUE(client.Get("/v2/x"));

  // A request head that never ends.
  const int slow = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons((*listener)->port());
  ASSERT_EQ(connect(slow, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  // The last header line has no line end, so the server has received the first bytes, which start
  // the time limit, but never a complete head.
  const std::string start = "GET /v2/x HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  // MSG_NOSIGNAL makes a send on a closed connection return an error, where SIGPIPE would
  // otherwise kill the whole test program.
  ASSERT_EQ(send(slow, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));

  // Sent while the other connection still sits on its unfinished head, so it needs a worker other
  // than the one held there.
  auto answer = client.Get("/v2/x");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);

  // The slow one is answered 400 once its time is up, and closed.
  std::string got;
  for (;;) {
    // Waits at most 5 seconds for each piece, so a connection that is never cut fails the test
    // with what was received, where a plain recv would block.
    pollfd p{.fd = slow, .events = POLLIN, .revents = 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "still open; got: " << got;
    char buffer[512];
    const ssize_t n = recv(slow, buffer, sizeof buffer, 0);
    // 0 means the server closed the connection and a negative value an error such as a reset; both
    // end the reading, and the check below judges the bytes received so far.
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
  close(slow);
}

}  // namespace
}  // namespace sink
