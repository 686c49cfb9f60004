#include "zarn-api-client/services.h"

#include <httplib.h>

#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/loopback_http.h"
#include "zarn-api-client/records_codec.h"
#include "zarn-core/base/mutex.h"

namespace api {
namespace {

using nlohmann::json;

// What the fake service saw of one request. A gzip body is shown uncompressed.
struct Seen {
  // A header that the request lacks is recorded as an empty text, so an empty contentEncoding
  // means that the body came uncompressed. The query has no leading question mark.
  std::string method, path, query, contentType, contentEncoding, accept, body;
};

// What the fake service answers.
struct Canned {
  // Fields left out of a designated initialiser keep these defaults: Answer({.status = 404}) sends
  // no body, and Answer({}) goes back to a plain 200.
  int status = 200;
  std::string body{};
  httplib::Headers headers{};
};

// A fake of the service over plain HTTP on loopback: records every request and answers each
// with the canned answer of the moment.
class FakeService {
 public:
  FakeService() {
    auto handle = [this](const httplib::Request&, httplib::Response& res) {
      base::MutexLock lock(mu_);
      res.status = canned_.status;
      // The server library never reads a GET body; a connection left holding one would stall
      // the next request, so every answer closes its connection.
      res.set_header("Connection", "close");
      for (const auto& [name, value] : canned_.headers) res.set_header(name, value);
      if (!canned_.body.empty()) res.set_content(canned_.body, "application/json");
    };
    const char* all = "/.*";
    httplib::Server& server = http_.Server();
    server.Get(all, handle);
    server.Post(all, handle);
    server.Put(all, handle);
    server.Delete(all, handle);
    http_.RecordRequests();
    http_.Start();
  }
  ~FakeService() { http_.Stop(); }

  std::string URI() const { return http_.URL() + "/api"; }
  void Answer(Canned canned) {
    base::MutexLock lock(mu_);
    canned_ = std::move(canned);
  }
  std::vector<Seen> Requests() {
    std::vector<Seen> seen;
    for (const httplib::Request& req : http_.Requests()) seen.push_back(seenOf(req));
    return seen;
  }
  Seen Last() { return seenOf(http_.Last()); }

 private:
  // The server library has already undone the gzip content encoding of the body.
  static Seen seenOf(const httplib::Request& req) {
    const size_t q = req.target.find('?');
    return {req.method,
            req.path,
            q == std::string::npos ? "" : req.target.substr(q + 1),
            req.get_header_value("Content-Type"),
            req.get_header_value("Content-Encoding"),
            req.get_header_value("Accept"),
            req.body};
  }

  base::Mutex mu_;
  Canned canned_ GUARDED_BY(mu_);
  testsupport::LoopbackHttp http_;
};

// The value matters beyond authentication: HostIDChecks sends it back as a hash, and the client
// treats a hash equal to its own token specially.
constexpr std::string_view kToken = "t0ken";

// Each test gets a new fixture, and with it a server of its own with no recorded requests. Members
// are destroyed in reverse order, services_ first and service_ last, so the server outlives the
// client that talks to it.
class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base URI is set anew for every test because the port differs from one server to the
    // next.
    SetBaseURI(service_.URI());
    client_ = NewClient(std::string(kToken));
    // Services is built from the client, which exists only now; the optional allows for that
    // delay.
    services_.emplace(*client_);
  }

  Services& services() { return *services_; }

  FakeService service_;
  std::shared_ptr<Client> client_;
  std::optional<Services> services_;
};

// Shown renders the outcome of an operation: its error, or its decoded value as JSON.
std::string Shown(const Reply& r) { return r.status ? "ok" : "error: " + r.status.error().Message(); }
// Answer<T> derives from Reply, yet this overload wins for it: the template matches exactly, while
// the one above would need a conversion to the base. An operation that returns a bare Reply shows
// "ok", one with a value shows the value.
template <class T>
std::string Shown(const Answer<T>& a) {
  return a.status ? codec::Encode(a.value).dump() : "error: " + a.status.error().Message();
}

// The JSON body as the service reads it: canonical, so key order and spacing do not matter.
std::string Canonical(const std::string& body) {
  // No body stays distinct from an empty object: "" gives "", while "{}" gives "{}".
  if (body.empty()) return "";
  // The last argument turns exceptions off, so a malformed body yields a discarded value, and the
  // text returned for it makes the failed comparison readable.
  json j = json::parse(body, nullptr, false);
  return j.is_discarded() ? "<not JSON> " + body : j.dump();
}

TEST_F(ServicesTest, EveryOperationOnTheWire) {
  struct Row {
    const char* name;
    std::function<std::string(Services&)> call;
    std::string method, path, query, body;  // the request as seen; path below "/api/v2"
    std::string answer;                     // the service's answer body
    std::string result;                     // what the operation made of it
  };
  const std::vector<Row> rows = {
      {"agents list with binSet", [](Services& s) { return Shown(s.Agents.List(42, "a b")); }, "GET",
       "/hosts/42/agents", "binSet=a+b", "", R"({"data":[],"expires":30})", R"({"data":[],"expires":30})"},
      {"agents list without binSet", [](Services& s) { return Shown(s.Agents.List(42, "")); }, "GET",
       "/hosts/42/agents", "", "", R"({"data":null})", R"({"data":null})"},
      {"agents put", [](Services& s) { return Shown(s.Agents.Put(1, {Agent{.Agent = "bm"}})); }, "PUT",
       "/hosts/1/agents", "", codec::Encode(std::vector<Agent>{{.Agent = "bm"}}).dump(), R"({"k":"v"})",
       R"({"k":"v"})"},
      {"check-in", [](Services& s) { return Shown(s.Agents.CheckIn(1, "bm-mysql-metrics", AgentStatus{.Pid = 9})); },
       "POST", "/hosts/1/agents/bm-mysql-metrics/checkin", "", codec::Encode(AgentStatus{.Pid = 9}).dump(), "", "ok"},
      {"publish features",
       [](Services& s) { return Shown(s.Agents.PublishFeatures(1, "bm", {AgentFeature{.Name = "f"}})); }, "POST",
       "/hosts/1/agents/bm/features", "", codec::Encode(std::vector{AgentFeature{.Name = "f"}}).dump(), "", "ok"},
      {"list commands", [](Services& s) { return Shown(s.Agents.ListCommands(1, "bm")); }, "GET",
       "/hosts/1/agents/bm/commands", "", "", R"({"data":[{"id":4,"command":"c","result":""}]})",
       R"([{"command":"c","id":4,"result":""}])"},
      {"update command",
       [](Services& s) { return Shown(s.Agents.UpdateCommand(1, "bm", Command{.Id = 4, .Result = "done"})); }, "PUT",
       "/hosts/1/agents/bm/commands/4", "", R"({"command":"","id":4,"result":"done"})", "", "ok"},
      {"set agent config",
       [](Services& s) {
         return Shown(s.Agents.SetConfig(1, "bm", {{"a", "1"}}));
       },
       "PUT", "/hosts/1/agents/bm/config", "", R"({"a":"1"})", R"({"a":"1"})", R"({"a":"1"})"},
      {"get agent config: GET with an empty object", [](Services& s) { return Shown(s.Agents.GetConfig(1, "bm")); },
       "GET", "/hosts/1/agents/bm/config", "", "{}", R"({"interval":"5s"})", R"({"interval":"5s"})"},
      {"get current agent config", [](Services& s) { return Shown(s.Agents.GetCurrentConfig(1, "bm")); }, "GET",
       "/hosts/1/agents/bm/config/current", "", "{}", "{}", "{}"},
      {"report config", [](Services& s) { return Shown(s.Agents.ReportConfig(1, "bm", ConfigData{})); }, "PUT",
       "/hosts/1/agents/bm/config/current", "version=1", R"({"Elems":null})", R"({"ok":"1"})", "ok"},
      {"send profile as Base64", [](Services& s) { return Shown(s.Agents.SendProfile(1, "bm", "cpu", "ab")); }, "POST",
       "/hosts/1/agents/bm/profiles/cpu", "", R"("YWI=")", "", "ok"},
      {"delete storage value", [](Services& s) { return Shown(s.Agents.DeleteStorageValue(1, "bm", "k")); }, "DELETE",
       "/hosts/1/agents/bm/storage/k", "", "", "", "ok"},
      {"create asserts", [](Services& s) { return Shown(s.Asserts.Create({Assert{.ID = 1}})); }, "POST",
       "/asserts/asserts", "", codec::Encode(std::vector{Assert{.ID = 1}}).dump(), "", "ok"},
      {"list hosts: later filters override",
       [](Services& s) {
         return Shown(s.Hosts.List({{{"id", "1"}, {"name", "x"}}, {{"id", "42"}}}));
       },
       "GET", "/hosts", "id=42&name=x", "{}", R"({"data":[{"id":42,"name":"db"}]})",
       codec::Encode(std::vector{Host{.ID = 42, .Name = "db"}}).dump()},
      {"create host", [](Services& s) { return Shown(s.Hosts.Create(Host{.Name = "db"})); }, "POST", "/hosts", "",
       codec::Encode(Host{.Name = "db"}).dump(), R"({"id":7})", codec::Encode(Host{.ID = 7}).dump()},
      {"delete host", [](Services& s) { return Shown(s.Hosts.Delete(7)); }, "DELETE", "/hosts/7", "", "", "", "ok"},
      {"register multiple", [](Services& s) { return Shown(s.Hosts.RegisterMultiple(HostAgentsRequest{.Parent = 3})); },
       "PUT", "/hosts", "multi=true", R"({"data":null,"parent":3})", R"({"results":[{"statusCode":200}]})",
       R"({"data":null,"results":[{"statusCode":200}]})"},
      {"host config, none in the answer", [](Services& s) { return Shown(s.Hosts.GetConfig(7)); }, "GET",
       "/hosts/7/config", "", "", "", "{}"},
      {"put host config",
       [](Services& s) {
         return Shown(s.Hosts.PutConfig(7, {{"a", "b"}}));
       },
       "PUT", "/hosts/7/config", "", R"({"a":"b"})", "", "ok"},
      {"get credentials", [](Services& s) { return Shown(s.Hosts.GetCredentials(7, "mysql")); }, "GET",
       "/hosts/7/credentials", "type=mysql", "{}", R"({"user":"u","pass":"p"})", R"({"pass":"p","user":"u"})"},
      {"set credentials",
       [](Services& s) {
         return Shown(s.Hosts.SetCredentials(7, "mysql", {{"user", "u"}}));
       },
       "PUT", "/hosts/7/credentials", "type=mysql", R"({"user":"u"})", "", "ok"},
      {"modify properties",
       [](Services& s) {
         return Shown(s.Hosts.ModifyProperties(7, {{"Description", "d"}}));
       },
       "PUT", "/hosts/7", "", R"({"Description":"d"})", "", "ok"},
      {"report variables",
       [](Services& s) {
         return Shown(s.Hosts.ReportVariables(7, {{"v", "1"}}));
       },
       "PUT", "/hosts/7/variables", "", R"({"v":"1"})", "", "ok"},
      {"set cluster, name trimmed", [](Services& s) { return Shown(s.Hosts.SetCluster(7, " main\t")); }, "PUT",
       "/hosts/7/cluster", "", R"({"name":"main"})", R"({"cluster":5})", "5"},
      {"modify tags",
       [](Services& s) { return Shown(s.Hosts.ModifyTags(7, TagsPayload{.Removals = std::vector<std::string>{"k"}})); },
       "PUT", "/hosts/7/tags", "", R"({"additions":null,"removals":["k"]})", "", "ok"},
      {"host ID of the token", [](Services& s) { return Shown(s.Tokens.GetHostID()); }, "GET", "/installtokens", "", "",
       R"({"id":0,"hash":"t0ken","env":1})", R"({"env":1,"hash":"t0ken","id":0})"},
      {"add series", [](Services& s) { return Shown(s.Metrics.AddSeries({HostMetrics{.Host = 1}})); }, "POST",
       "/metrics/series", "", R"([{"host":1,"metrics":null}])", "", "ok"},
      {"add series compressed from records",
       [](Services& s) { return Shown(s.Metrics.AddSeriesCompressed(std::vector{HostMetrics{.Host = 2}})); }, "POST",
       "/metrics/series", "", R"([{"host":2,"metrics":null}])", "", "ok"},
      {"create query", [](Services& s) { return Shown(s.Queries.Create(Query{.Id = 12345})); }, "POST", "/queries", "",
       R"({"created":0,"digest":"","id":"12345","tags":null,"type":""})", "", "ok"},
      {"bulk create queries", [](Services& s) { return Shown(s.Queries.BulkCreate({Query{.Id = 1}})); }, "PUT",
       "/queries", "", R"([{"created":0,"digest":"","id":"1","tags":null,"type":""}])", "", "ok"},
      {"add samples", [](Services& s) { return Shown(s.Queries.AddSamples({QuerySample{.Text = "x"}})); }, "POST",
       "/queries/samples", "", codec::Encode(std::vector{QuerySample{.Text = "x"}}).dump(), "", "ok"},
      {"list samples",
       [](Services& s) {
         return Shown(s.Queries.ListSamples(
             {.Query = 5, .Hosts = {1, 2}, .From = 10, .Until = 20, .NestText = true, .Limit = 3}));
       },
       "GET", "/queries/samples", "from=10&host=1%2C2&limit=3&nest=text&query=5&until=20", "",
       R"([{"query":"5","text":"eA=="}])", codec::Encode(std::vector{QuerySample{.Query = 5, .Text = "x"}}).dump()},
      {"list samples, no limit nor text", [](Services& s) { return Shown(s.Queries.ListSamples({})); }, "GET",
       "/queries/samples", "from=0&host=&query=0&until=0", "", "[]", "[]"},
      {"add deadlocks", [](Services& s) { return Shown(s.Queries.AddDeadlocks({Deadlock{.Id = 1}})); }, "PUT",
       "/queries/deadlocks", "", R"([{"details":"","host":0,"hostType":"","id":1,"ts":0}])", "", "ok"},
      {"an answer of the wrong shape names the key", [](Services& s) { return Shown(s.Hosts.GetConfig(7)); }, "GET",
       "/hosts/7/config", "", "", R"({"a":[1]})", "error: json: a: expected string, got array"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    service_.Answer({.body = row.answer});
    EXPECT_EQ(row.call(services()), row.result);
    const Seen seen = service_.Last();
    EXPECT_EQ(seen.method, row.method);
    EXPECT_EQ(seen.path, "/api/v2" + row.path);
    EXPECT_EQ(seen.query, row.query);
    if (row.method != "GET") {
      EXPECT_EQ(Canonical(seen.body), Canonical(row.body));  // see FakeService
    }
    if (!row.body.empty() && row.method != "GET") {
      EXPECT_EQ(seen.contentEncoding, "gzip");
    }
  }
}

// Create takes the event by reference and fills in the missing group in the caller's own object,
// so both e and the sent JSON show "system". The digest is a number in the event but a string on
// the wire.
TEST_F(ServicesTest, EventGetsTheSystemGroupWhenItHasNone) {
  Event e{.Host = 1, .Type = "t", .Digest = 12345};
  ASSERT_TRUE(services().Events.Create(e));
  EXPECT_EQ(e.Group, "system");
  const json sent = json::parse(service_.Last().body);
  EXPECT_EQ(service_.Last().path, "/api/v2/events");
  EXPECT_EQ(sent["group"], "system");
  EXPECT_EQ(sent["digest"], "12345");

  // A group that is already there is neither replaced in the event nor in the request.
  Event own{.Group = "mysql"};
  ASSERT_TRUE(services().Events.Create(own));
  EXPECT_EQ(own.Group, "mysql");
  EXPECT_EQ(json::parse(service_.Last().body)["group"], "mysql");

  service_.Answer({.status = 500});
  Event failing;
  const base::Status s = services().Events.Create(failing);
  ASSERT_FALSE(s);
  // Only the beginning is compared, up to the point where the message goes on to describe the
  // request.
  EXPECT_THAT(s.error().Message(), testing::StartsWith("HTTP Status Code: 500 Internal Server Error [sending "));
}

// A value is masked when its name begins with "secret-" and it is not empty: "hunter2" is sent as
// "secret", and so is the "x" of the bare name "secret-". An absent value stays null and an empty
// one stays empty. "secretive" lacks the dash and "api-token" the prefix, so both go out
// unchanged.
TEST_F(ServicesTest, ReportConfigMasksSecretsInACopy) {
  const ConfigData config{.Elems = std::map<std::string, ConfigElem>{
                              {"secret-key", {.Value = "hunter2", .Source = "file", .Sensitive = true}},
                              {"secret-none", {}},
                              {"secret-empty", {.Value = ""}},
                              {"secret-", {.Value = "x"}},
                              {"secretive", {.Value = "shown"}},
                              {"api-token", {.Value = "tok"}},
                          }};
  // The copy proves that masking leaves the caller's configuration untouched; comparing the
  // request alone would not show it.
  const ConfigData before = config;
  ASSERT_TRUE(services().Agents.ReportConfig(1, "bm", config).status);
  EXPECT_EQ(config, before);
  EXPECT_EQ(Canonical(service_.Last().body),
            Canonical(R"({"Elems":{"api-token":{"value":"tok"},"secret-":{"value":"secret"},)"
                      R"("secret-empty":{"value":""},"secret-key":{"sensitive":true,"source":"file","value":"secret"},)"
                      R"("secret-none":{"value":null},"secretive":{"value":"shown"}}})"));
}

TEST_F(ServicesTest, WaitTypeExclusionRefresh) {
  const std::vector<std::pair<std::optional<std::string>, int64_t>> cases = {
      {"max-age=3600", 3600},  // the one accepted form
      {"max-age=0", 86400},    // not positive
      {"max-age=-5", 86400},   // not positive
      {"max-age=x", 86400},    // not a number
      {"max-age=12x", 86400},  // trailing garbage
      {"3600", 86400},         // no prefix
      {std::nullopt, 86400},   // no header
  };
  for (const auto& [header, seconds] : cases) {
    SCOPED_TRACE(header.value_or("<none>"));
    Canned canned{.body = R"({"data":["wait/a"]})"};
    // The nullopt case sends no header at all, which is not the same as a header with an empty
    // value.
    if (header) canned.headers.emplace("X-BM-Wait-Exclusion-Refresh", *header);
    service_.Answer(canned);
    Answer<WaitExclusions> a = services().Queries.GetWaitTypeExclusions({"mysql", "db", "8.0"});
    ASSERT_TRUE(a.status);
    EXPECT_EQ(a.value.Refresh.count(), seconds);
    EXPECT_EQ(a.value.WaitTypes, std::vector<std::string>{"wait/a"});
    // The three arguments land in hostType, dbName and dbVersion in that order; the query lists
    // them sorted by key.
    EXPECT_EQ(service_.Last().query, "dbName=db&dbVersion=8.0&hostType=mysql");
  }
  // On a failed request Refresh stays at 0: neither the 60 of the header nor the default of 86400
  // is used.
  service_.Answer({.status = 404, .headers = {{"X-BM-Wait-Exclusion-Refresh", "max-age=60"}}});
  Answer<WaitExclusions> failed = services().Queries.GetWaitTypeExclusions({});
  EXPECT_FALSE(failed.status);
  EXPECT_EQ(failed.value.Refresh.count(), 0);
}

// Both operations refuse an empty host type before anything is sent, which the empty request list
// at the end proves. The error is the shared ErrEmptyHostType value, so callers can compare
// against it.
TEST_F(ServicesTest, CredentialsNeedAHostType) {
  Answer<StringMap> got = services().Hosts.GetCredentials(7, "");
  Reply set = services().Hosts.SetCredentials(7, "", {{"user", "u"}});
  for (const base::Status& s : {got.status, set.status}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), ErrEmptyHostType());
    EXPECT_EQ(s.error().Message(), "empty host type");
  }
  EXPECT_TRUE(service_.Requests().empty());
}

// Even another success status such as 204 makes Ping fail. The request is a HEAD, so there is no
// answer body to look at.
TEST_F(ServicesTest, PingNeedsExactly200) {
  service_.Answer({.status = 204});
  Reply r = services().Ping.Ping();
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().Message(), "HTTP Status Code: 204 No Content");
  EXPECT_EQ(service_.Last().method, "HEAD");
  EXPECT_EQ(service_.Last().path, "/api/v2/ping");

  // Returns to the default answer with status 200; AuthPing differs by its auth=1 parameter.
  service_.Answer({});
  EXPECT_TRUE(services().Ping.AuthPing().status);
  EXPECT_EQ(service_.Last().query, "auth=1");
}

// Cluster 0 is a valid answer, but a negative or absent number is not, and an empty body counts as
// absent. The status must be exactly 200: 201 fails although its body holds a usable cluster.
TEST_F(ServicesTest, SetClusterChecksTheAnswer) {
  const std::vector<std::pair<Canned, std::string>> cases = {
      {{.body = R"({"cluster":0})"}, "0"},
      {{.status = 201, .body = R"({"cluster":5})"}, "error: unexpected http status"},
      {{.body = R"({"other":5})"}, "error: cluster field invalid or not present"},
      {{.body = R"({"cluster":-1})"}, "error: cluster field invalid or not present"},
      {{.body = ""}, "error: cluster field invalid or not present"},
  };
  for (const auto& [canned, result] : cases) {
    SCOPED_TRACE(canned.body);
    service_.Answer(canned);
    EXPECT_EQ(Shown(services().Hosts.SetCluster(7, "c")), result);
  }
}

// A hash of blanks counts as missing. A hash equal to the client's own token must come with ID 0,
// so "t0ken" with ID 3 is refused, while "other" with ID 3 passes. Env must be above 0.
TEST_F(ServicesTest, HostIDChecks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":3,"hash":"other","env":2})", R"({"env":2,"hash":"other","id":3})"},
      {R"({"id":3,"hash":" ","env":2})", "error: invalid API response: blank Hash"},
      {R"({"id":3,"hash":"t0ken","env":2})", "error: invalid API response: expected ID=0 for invariant token"},
      {R"({"id":0,"hash":"h","env":0})", "error: invalid API response: expected Env>0"},
  };
  for (const auto& [answer, result] : cases) {
    SCOPED_TRACE(answer);
    service_.Answer({.body = answer});
    EXPECT_EQ(Shown(services().Tokens.GetHostID()), result);
  }
}

// Logs are compressed on the way out, but storage values are sent as they are, so their
// contentEncoding is empty. The control bytes at the start of the stored texts check that binary
// content passes through unchanged in both directions.
TEST_F(ServicesTest, StreamBodies) {
  ASSERT_TRUE(services().Agents.SendLog(1, "bm", 99, std::make_unique<StringReader>("log line\n")).status);
  Seen log = service_.Last();
  EXPECT_EQ(log.path + "?" + log.query, "/api/v2/hosts/1/agents/bm/log?id=99");
  EXPECT_EQ(log.contentType, "text/plain");
  EXPECT_EQ(log.contentEncoding, "gzip");
  EXPECT_EQ(log.body, "log line\n");

  ASSERT_TRUE(services().Agents.SetStorageValue(1, "bm", "k", std::make_unique<StringReader>("\x01raw"), 60).status);
  Seen stored = service_.Last();
  EXPECT_EQ(stored.method, "PUT");
  EXPECT_EQ(stored.query, "expires=60");
  EXPECT_EQ(stored.contentType, "application/octet-stream");
  EXPECT_EQ(stored.contentEncoding, "");
  EXPECT_EQ(stored.body, "\x01raw");
  // An expiry of 0 leaves the parameter out instead of sending expires=0.
  ASSERT_TRUE(services().Agents.SetStorageValue(1, "bm", "k", std::make_unique<StringReader>(""), 0).status);
  EXPECT_EQ(service_.Last().query, "");

  // The fake service labels every body as JSON, yet the value comes back byte for byte: it is
  // never parsed.
  service_.Answer({.body = "\x02stored bytes"});
  Answer<std::string> value = services().Agents.GetStorageValue(1, "bm", "k");
  ASSERT_TRUE(value.status);
  EXPECT_EQ(value.value, "\x02stored bytes");
  EXPECT_EQ(service_.Last().accept, "application/octet-stream");
}

// Packing and sending are separate steps: GetSeriesCompressed makes no request, and its result can
// be sent later by AddSeriesCompressed or read back by UncompressSeries.
TEST_F(ServicesTest, PrecompressedSeriesAreSentAsTheyAre) {
  const std::vector<HostMetrics> series = {
      {.Host = 1, .Metrics = std::vector<MetricSeries>{{.Name = "m", .Points = std::vector<MetricPoint>{{1, 2.5}}}}}};
  base::Result<std::string> packed = services().Metrics.GetSeriesCompressed(series);
  ASSERT_TRUE(packed) << packed.error().Message();
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_EQ(MetricsService::UncompressSeries(*packed), series);

  ASSERT_TRUE(services().Metrics.AddSeriesCompressed(*packed).status);
  Seen sent = service_.Last();
  EXPECT_EQ(sent.contentType, "application/json");
  EXPECT_EQ(sent.contentEncoding, "gzip");
  // Proves that the packed bytes were not compressed a second time: the server undoes one layer,
  // so a second would leave a body that is not JSON.
  EXPECT_EQ(Canonical(sent.body), codec::Encode(series).dump());

  base::Result<std::vector<HostMetrics>> garbage = MetricsService::UncompressSeries("not gzip");
  EXPECT_FALSE(garbage);
}

}  // namespace
}  // namespace api
