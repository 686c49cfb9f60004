/*
 * Tests the JSON form of the API records in both directions. Round-trip tests build WireCase
 * entries, each pairing a record with its exact text, and ExpectWire runs them; the remaining
 * tests cover lenient reading, the error text for bad values, CanExplain and the Base64 helpers.
 * Keys in an expected text must be in ascending byte order, upper case before lower case, whatever
 * the order in the field table.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zarn-api-client/event.h"
#include "zarn-api-client/records_agents.h"
#include "zarn-api-client/records_codec.h"
#include "zarn-api-client/records_hosts.h"
#include "zarn-api-client/records_metrics.h"
#include "zarn-api-client/records_queries.h"

namespace api {
namespace {

using nlohmann::json;

// WireCase: a record and its exact wire text. Keys come out sorted, so the text is fixed.
struct WireCase {
  // The constructor is a template so that cases of different record types fit in one vector: T
  // survives only inside the lambda, which keeps its own copy of the record. In the initializers,
  // name and text inside std::move are the parameters, not the members they shadow.
  template <class T>
  WireCase(std::string name, std::string text, T record)
      : name(std::move(name)), text(std::move(text)), check([record](const std::string& wire) {
          // dump() without an indent gives compact text, so the comparison is byte for byte. A
          // mismatch does not stop the lambda, and reading is checked as well.
          EXPECT_EQ(codec::Encode(record).dump(), wire) << "writing";
          // Parses the expected text, not the output of Encode, so an error made alike in both
          // directions cannot cancel itself out.
          const base::Result<T> back = Decode<T>(json::parse(wire));
          // Must be fatal, since the next line dereferences back. It returns from this lambda
          // only, and ExpectWire goes on to the next case.
          ASSERT_TRUE(back.has_value()) << back.error().Message();
          // Compares whole records, so each record type used in a case needs operator==. On
          // failure the record read is shown as JSON.
          EXPECT_TRUE(*back == record) << "reading gave " << codec::Encode(*back).dump();
        }) {}

  std::string name;
  std::string text;
  // Takes the wire text as an argument; the record to compare with is already captured.
  std::function<void(const std::string&)> check;
};

void ExpectWire(const std::vector<WireCase>& cases) {
  for (const WireCase& c : cases) {
    // Adds the case name to any failure inside check, whose own source lines are the same for
    // every case.
    SCOPED_TRACE(c.name);
    c.check(c.text);
  }
}

TEST(Records, Agents) {
  // The first two cases fix the difference between an absent list (null) and an empty one ([]).
  // Several numbers sit at the edge of their type: 4294967295 for 32 bits, 18446744073709551615
  // for 64 bits and 255 for the 8-bit Suppressed, while -2 shows that CommandsPending is signed.
  // AgentTaskStatus is filled by position, in declaration order, although its keys come out
  // sorted. In the config case, element b has no value and gives null, whereas c holds an empty
  // string and gives "".
  ExpectWire({
      {"check-in without tasks: null", R"({"pid":0,"sha":"","started":0,"tasks":null,"ts":0,"version":""})",
       AgentStatus{}},
      {"check-in with no tasks: []", R"({"pid":7,"sha":"abc","started":1,"tasks":[],"ts":2,"version":"1.0"})",
       AgentStatus{
           .Pid = 7, .Version = "1.0", .Started = 1, .Sha = "abc", .Ts = 2, .Tasks = std::vector<AgentTaskStatus>{}}},
      {"check-in with a task",
       R"({"pid":1,"sha":"","started":0,"tasks":[{"event":"e","name":"getStatus","status":"OK","ts":4294967295}],"ts":0,"version":""})",
       AgentStatus{.Pid = 1, .Tasks = std::vector<AgentTaskStatus>{{"getStatus", "OK", "e", 4294967295u}}}},
      {"feature without attributes leaves them out",
       R"({"description":"d","extra":"x","name":"n","severity":"warn","state":"Ok","ts":9})",
       AgentFeature{.Name = "n", .Description = "d", .State = "Ok", .Severity = "warn", .StateExtra = "x", .Ts = 9}},
      {"feature with attributes",
       R"({"attributes":{"a":"1"},"description":"","extra":"","name":"","severity":"","state":"","ts":0})",
       AgentFeature{.Attributes = {{"a", "1"}}}},
      {"agent list",
       R"({"data":[{"active":true,"agent":"bm","autoUpgrade":false,"cdnPath":"","checksum":"",)"
       R"("checksumSha256":"","commandsPending":-2,"config":{"k":"v"},"currentVersion":"","enabled":false,)"
       R"("isSupervisor":false,"lastErrorDesc":"","lastErrorEvent":"","lastErrorTs":0,"lastSeen":0,)"
       R"("lastSuccessTs":0,"needsRestart":false,"osHost":18446744073709551615,"running":false,)"
       R"("status":"","targetHost":0,"version":""}],"expires":60})",
       AgentList{.Data = std::vector<Agent>{{.Agent = "bm",
                                             .OsHost = 18446744073709551615u,
                                             .Active = true,
                                             .CommandsPending = -2,
                                             .Config = {{"k", "v"}}}},
                 .Expires = 60}},
      {"agent list without expiry", R"({"data":null})", AgentList{}},
      {"command", R"({"command":"restart","id":3,"result":""})", Command{.Id = 3, .Command = "restart"}},
      {"config: value, none, source and sensitivity",
       R"({"Elems":{"a":{"value":"1"},"b":{"value":null},"c":{"sensitive":true,"source":"api","value":""}}})",
       ConfigData{.Elems =
                      std::map<std::string, ConfigElem>{
                          {"a", {.Value = "1"}}, {"b", {}}, {"c", {.Value = "", .Source = "api", .Sensitive = true}}}}},
      {"config without elements", R"({"Elems":null})", ConfigData{}},
      {"assert with objects embedded as they are",
       R"({"assertType":2,"checkTs":5,"condition":"agent.db.connection","host":1,"id":9,"lastSeen":6,)"
       R"("message":"m","objects":{"list":[1,"two",null]},"objectsID":4,"passed":true,"severity":"warn",)"
       R"("suppressed":255,"userSuppressed":0})",
       Assert{.ID = 9,
              .Host = 1,
              .AssertType = 2,
              .CheckTs = 5,
              .LastSeen = 6,
              .Passed = true,
              .Suppressed = 255,
              .Condition = "agent.db.connection",
              .Message = "m",
              .Severity = "warn",
              .ObjectsID = 4,
              .Objects = json::parse(R"({"list":[1,"two",null]})")}},
  });
}

TEST(Records, Hosts) {
  // DisplayName is left out in the first case but written as "" in the second, where it holds an
  // empty string. In Tags, the braces {{"k", "v"}} become the object {"k":"v"}, because
  // nlohmann::json turns a list of pairs that start with a string into an object. The registration
  // case nests a full host, whose zero fields all appear, yet the request's own zero Parent does
  // not. In the response, the first result has no description, so only its statusCode is written.
  ExpectWire({
      {"empty host: absent lists null, empty maps and display name left out",
       R"({"arch":"","bindings":null,"cluster":0,"created":0,"deleted":0,"description":"","discovered":0,)"
       R"("hidden":false,"id":0,"isNameUnique":false,"lastSeen":0,"name":"","os":"","parent":0,"status":0,)"
       R"("tags":null,"type":"","updated":0,"uuid":""})",
       Host{}},
      {"host with an empty display name, any tags, options and credentials",
       R"({"arch":"x86_64","bindings":[],"cluster":2,"created":1,"credentials":{"user":"u"},"deleted":0,)"
       R"("description":"MySQL on db1","discovered":3,"displayName":"","hidden":true,"id":42,"isNameUnique":true,)"
       R"("lastSeen":0,"name":"db1","options":{"o":"1"},"os":"linux","parent":7,"status":-1,)"
       R"("tags":["t",{"k":"v"},3],"type":"mysql","updated":0,"uuid":"u1"})",
       Host{.ID = 42,
            .UUID = "u1",
            .Created = 1,
            .Parent = 7,
            .Cluster = 2,
            .Name = "db1",
            .DisplayName = "",
            .Bindings = std::vector<std::string>{},
            .Type = "mysql",
            .Description = "MySQL on db1",
            .Status = -1,
            .Tags = std::vector<json>{"t", {{"k", "v"}}, 3},
            .Os = "linux",
            .Arch = "x86_64",
            .Options = {{"o", "1"}},
            .Credentials = {{"user", "u"}},
            .Discovered = 3,
            .Hidden = true,
            .IsNameUnique = true}},
      {"registration request without parent",
       R"({"data":[{"agents":null,"host":)"
       R"({"arch":"","bindings":null,"cluster":0,"created":0,"deleted":0,)"
       R"("description":"","discovered":0,"hidden":false,"id":5,)"
       R"("isNameUnique":false,"lastSeen":0,"name":"","os":"","parent":0,)"
       R"("status":0,"tags":null,"type":"","updated":0,"uuid":""}}]})",
       HostAgentsRequest{.Data = std::vector<HostAgents>{{.Host = Host{.ID = 5}}}}},
      {"registration response", R"({"data":[],"results":[{"statusCode":200},{"description":"bad","statusCode":400}]})",
       HostAgentsResponse{
           .Data = std::vector<HostAgents>{},
           .Results = std::vector<Result>{{.StatusCode = 200}, {.StatusCode = 400, .Description = "bad"}}}},
      {"host identity", R"({"env":1,"hash":"h","id":-3})", HostID{.ID = -3, .Hash = "h", .Env = 1}},
      {"tags payload", R"({"additions":[{"key":"k","value":"v"}],"removals":null})",
       TagsPayload{.Additions = std::vector<Tag>{{"k", "v"}}}},
  });
}

TEST(Records, Queries) {
  // The largest 64-bit ID must survive as a string in Query and as a number in the deadlock's
  // Queries. "select 1" is 8 bytes, so its Base64 is 12 characters ending in one "=". The Details
  // bytes need the explicit length 2: built from the literal alone, the string would end at the
  // leading zero byte and be empty. Latency values such as 0.25 are exact in binary and compare
  // equal after the round trip; a zero latency is written as 0.0 because it is a double.
  ExpectWire({
      {"query digest: ID as a decimal string",
       R"({"created":1,"digest":"select ?","id":"18446744073709551615",)"
       R"("tags":{"app":["a","b"]},"type":"select"})",
       Query{.Id = 18446744073709551615u,
             .Created = 1,
             .Type = "select",
             .Digest = "select ?",
             .Tags = std::map<std::string, std::vector<std::string>>{{"app", {"a", "b"}}}}},
      {"query digest without tags", R"({"created":0,"digest":"","id":"0","tags":null,"type":""})", Query{}},
      {"bare sample: FailedRules null, optional keys left out",
       R"({"FailedRules":null,"applicationName":"","db":"","host":0,"latency":0.0,"origin":"","query":"0",)"
       R"("text":"","truncated":false,"ts":0,"user":""})",
       QuerySample{}},
      {"full sample: text in Base64, plan and explain error embedded",
       R"({"FailedRules":[{"id":"r1"},{"id":"r2","message":"m"}],"applicationName":"app","connectionId":"12",)"
       R"("db":"shop","explainError":{"code":1044,"codeStr":"ER_DBACCESS_DENIED_ERROR","message":"denied"},)"
       R"("host":42,"latency":0.25,"origin":"10.0.0.1","plan":{"ExplainType":"mysql/json/1"},"query":"12345",)"
       R"("sampleerror":"1064","samplewarnings":2,"text":"c2VsZWN0IDE=","textEmptyReason":"r","truncated":true,)"
       R"("ts":1700000000,"user":"app"})",
       QuerySample{.Query = 12345,
                   .Database = "shop",
                   .User = "app",
                   .Origin = "10.0.0.1",
                   .ApplicationName = "app",
                   .Host = 42,
                   .Ts = 1700000000,
                   .Latency = 0.25,
                   .Text = "select 1",
                   .Truncated = true,
                   .SampleError = "1064",
                   .SampleWarnings = 2,
                   .Plan = {{"ExplainType", "mysql/json/1"}},
                   .FailedRules = std::vector<RuleResult>{{.Id = "r1"}, {.Id = "r2", .Message = "m"}},
                   .ExplainError = ExplainError{1044, "ER_DBACCESS_DENIED_ERROR", "denied"},
                   .ConnectionId = "12",
                   .TextEmptyReason = "r"}},
      {"deadlock: details and sample texts in Base64, empty lists left out",
       R"({"details":"AP8=","host":1,"hostType":"mysql","id":2,"ts":3})",
       Deadlock{.Id = 2, .Host = 1, .Ts = 3, .HostType = "mysql", .Details = std::string("\0\xff", 2)}},
      {"deadlock with queries and samples",
       R"({"databaseName":"d","databaseVersion":"8.0","details":"","host":0,"hostType":"","id":0,)"
       R"("queries":[1,18446744073709551615],"samples":[{"query":1,"text":"eA=="}],"ts":0})",
       Deadlock{.DatabaseName = "d",
                .DatabaseVersion = "8.0",
                .Queries = {1, 18446744073709551615u},
                .Samples = {{.Query = 1, .Text = "x"}}}},
      {"wait-type exclusions", R"({"data":["wait/io/file"]})",
       WaitTypeExclusions{.Data = std::vector<std::string>{"wait/io/file"}}},
  });
}

TEST(Records, Metrics) {
  // The series "n" sets nothing but its name, so its points are written as null and its startts as
  // 0 instead of being left out.
  ExpectWire({
      {"series with capital point keys",
       R"({"host":7,"metrics":[{"name":"m","points":[{"X":1,"Y":0.5}],"startts":1},{"name":"n","points":null,"startts":0}]})",
       HostMetrics{.Host = 7,
                   .Metrics =
                       std::vector<MetricSeries>{
                           {.Name = "m", .StartTs = 1, .Points = std::vector<MetricPoint>{{1, 0.5}}}, {.Name = "n"}}}},
      {"no series", R"({"host":0,"metrics":null})", HostMetrics{}},
  });
}

// Guards the absence of Internal from the field table: adding an entry for it would put the
// agent's working data on the wire.
TEST(Records, SampleInternalDataIsNeverWritten) {
  QuerySample s;
  s.Internal["k"] = "secret bytes";
  EXPECT_FALSE(codec::Encode(s).contains("Internal"));
  // Searches the whole text as well, so the value is also caught under a different key.
  EXPECT_EQ(codec::Encode(s).dump().find("secret"), std::string::npos);
}

TEST(Records, CanExplain) {
  // The extra parentheses are needed: the preprocessor splits macro arguments at commas inside
  // braces, as in the initializers below. Each false case breaks one of the three conditions, the
  // last one by its empty Text.
  EXPECT_TRUE((QuerySample{.Text = "select 1"}.CanExplain()));
  EXPECT_FALSE((QuerySample{.Text = "select 1", .Truncated = true}.CanExplain()));
  EXPECT_FALSE((QuerySample{.Text = "select 1", .SampleError = "1064"}.CanExplain()));
  EXPECT_FALSE((QuerySample{}.CanExplain()));
}

TEST(Records, ReadingIsLenientWhereTheWireMayDiffer) {
  // A decimal-string field also takes a plain number.
  auto e = Decode<Event>(json::parse(R"({"digest":12345})"));
  ASSERT_TRUE(e.has_value());
  // DecodeInto uses ParseDecimal only when the value is a string; a number falls through to the
  // ordinary range-checked integer branch.
  EXPECT_EQ(e->Digest, 12345u);
  // Null and absent keys keep the defaults; unknown keys are ignored.
  auto s = Decode<QuerySample>(json::parse(R"({"query":null,"text":null,"FailedRules":null,"other":[1]})"));
  ASSERT_TRUE(s.has_value());
  // ReadFields resets the record, returns early for each null and looks up only the keys in its
  // table, so "other" is never examined.
  EXPECT_EQ(*s, QuerySample{});
  // A null document is the empty value.
  auto m = Decode<std::map<std::string, std::string>>(json());
  // Decode returns the default before it calls DecodeInto, which requires a value that is not
  // null; a map would otherwise reject null as not being an object.
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->empty());
}

// The path grows from the inside out as the exception passes each level. For tasks[1].ts,
// ReadFields of the task adds "ts", the vector loop puts "[1]" in front, and ReadFields of the
// status puts "tasks" before that.
TEST(Records, ReadingAWrongValueNamesItsPath) {
  struct Case {
    const char* text;
    // Hides the record type, so that cases for different types share one table.
    std::function<base::Status(const json&)> decode;
    const char* error;
  };
  // The argument serves only to carry its type; its value is not used. Taking it by value makes
  // decltype(type) the plain record type, without a reference.
  auto as = [](auto type) {
    return [](const json& j) -> base::Status {
      auto r = Decode<decltype(type)>(j);
      // Passes the error on, so the text compared below is the one Decode produced.
      if (!r) return base::Err(r.error());
      // An empty Status means success, which fails the test below: every case here must be
      // refused.
      return {};
    };
  };
  // Each range case is just past a limit: 4294967296 is 2^32, 256 is 2^8 and 9223372036854775808
  // is 2^63. The last parses as an unsigned number, does not fit int64_t, and is kept out of the
  // signed branch. In the metrics case "Y":null is skipped and the first error is the boolean X of
  // points[1]. The Base64 case lacks only its final "=". In the last case the quoted value is cut
  // after 40 characters, counting the opening quote, and "..." follows.
  const std::vector<Case> cases = {
      {R"([])", as(Event{}), "json: expected object, got array"},
      {R"({"digest":"12a"})", as(Event{}),
       R"(json: digest: expected decimal unsigned 64-bit integer, got string "12a")"},
      {R"({"digest":"-1"})", as(Event{}), R"(json: digest: expected decimal unsigned 64-bit integer, got string "-1")"},
      {R"({"digest":""})", as(Event{}), R"(json: digest: expected decimal unsigned 64-bit integer, got string "")"},
      {R"({"start":-1})", as(Event{}), "json: start: expected unsigned integer of 32 bits, got number -1"},
      {R"({"start":4294967296})", as(Event{}),
       "json: start: expected unsigned integer of 32 bits, got number 4294967296"},
      {R"({"host":1.5})", as(Event{}), "json: host: expected unsigned integer of 64 bits, got number 1.5"},
      {R"({"host":"1"})", as(Event{}), R"(json: host: expected unsigned integer of 64 bits, got string "1")"},
      {R"({"duration":"1"})", as(Event{}), R"(json: duration: expected number, got string "1")"},
      {R"({"internal":"true"})", as(Event{}), R"(json: internal: expected boolean, got string "true")"},
      {R"({"suppressed":256})", as(Assert{}), "json: suppressed: expected unsigned integer of 8 bits, got number 256"},
      {R"({"pid":9223372036854775808})", as(AgentStatus{}),
       "json: pid: expected integer of 64 bits, got number 9223372036854775808"},
      {R"({"tasks":[{},{"ts":"x"}]})", as(AgentStatus{}),
       R"(json: tasks[1].ts: expected unsigned integer of 32 bits, got string "x")"},
      {R"({"data":[{"host":{"tags":5}}]})", as(HostAgentsResponse{}),
       "json: data[0].host.tags: expected array, got number 5"},
      {R"({"Elems":{"a":{"value":1}}})", as(ConfigData{}), "json: Elems.a.value: expected string, got number 1"},
      {R"({"text":"c2VsZWN0IDE"})", as(QuerySample{}), "json: text: illegal base64 data"},
      {R"({"a":1})", as(std::map<std::string, std::string>{}), "json: a: expected string, got number 1"},
      {R"([{"metrics":[{"points":[{"X":1,"Y":null},{"X":true}]}]}])", as(std::vector<HostMetrics>{}),
       "json: [0].metrics[0].points[1].X: expected unsigned integer of 32 bits, got boolean true"},
      {R"({"host":"a very long value that is cut short in the error message"})", as(Event{}),
       R"(json: host: expected unsigned integer of 64 bits, got string "a very long value that is cut short in ...)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const base::Status s = c.decode(json::parse(c.text));
    // Must be fatal because error() is read next. Unlike the check in WireCase, this leaves the
    // whole test, so later cases do not run.
    ASSERT_FALSE(s.has_value());
    // The full message is compared, so rewording an error or changing the cut length means
    // updating the table.
    EXPECT_EQ(s.error().Message(), c.error);
  }
}

TEST(Records, Base64) {
  // Lengths 1, 2 and 3 cover both amounts of padding and none. The bytes 00 FF FE split into the
  // 6-bit values 0, 15, 63 and 62, giving "AP/+" and so checking the last two characters of the
  // alphabet. The explicit length 3 keeps the leading zero byte in the string.
  const std::vector<std::pair<std::string, std::string>> valid = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : valid) {
    EXPECT_EQ(codec::EncodeBase64(bytes), text);
    EXPECT_EQ(codec::DecodeBase64(text), bytes) << text;
  }
  // Wrong or missing padding, padding in the middle, data after padding, a line break and the
  // URL-safe "-" are all refused. "Zh==" has correct padding but nonzero leftover bits: h is 33,
  // binary 100001, and its low four bits belong to no byte. Accepting it would give "f" a second
  // spelling beside "Zg=="; "Zm9=" fails likewise on its low two bits.
  for (const char* bad : {"Zg=", "Zg", "Z===", "Zh==", "Zm9=", "Zm=v", "Zg==Zg==", "Zm9v\n", "Zm-v", "===="}) {
    // The result must be nullopt and not an empty string, since an empty string is the valid
    // decoding of empty text.
    EXPECT_EQ(codec::DecodeBase64(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace api
