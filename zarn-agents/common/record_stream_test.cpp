/*
 * Exercises the record stream over real socket pairs, with one thread driving both ends: a test
 * first writes, through RecordWriter or as raw bytes, and only then reads with a RecordReader.
 * What a test writes must therefore fit the socket's buffer. The raw path frames its items by
 * hand, so lengths, descriptions and values that the writer would not produce can reach the
 * reader. Between them the tests cover round trips, the exact text of descriptions, refused input,
 * matching of fields by name, and a write to a closed peer.
 */
#include "zarn-agents/common/record_stream.h"

#include <sys/socket.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace common {
namespace {

using nlohmann::json;
using namespace std::string_literals;

// Pair is a connected socket pair: `out` writes (records or raw bytes), `in` reads.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    out.emplace(fds[0]);
    in.emplace(fds[1]);
  }
  // Raw writes `bytes` as they are and hangs up.
  void Raw(const std::string& bytes) {
    // A failed ASSERT_TRUE leaves only Raw, not the calling test. Bytes already sent stay readable
    // after Shut, so the reader gets all of them and then the end of the stream.
    ASSERT_TRUE(out->WriteAll(bytes));
    out->Shut();
  }
  std::optional<Conn> out;
  std::optional<Conn> in;
};

// The length goes out most significant byte first: a body of 300 bytes (0x012c) is preceded by 00
// 00 01 2c. The braces build the prefix from four chars, so its zero bytes are kept.
std::string frame(const std::string& body) {
  const auto n = static_cast<uint32_t>(body.size());
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
}

// to_cbor copies a string's bytes without checking that they are UTF-8, which lets a test send
// text that json::dump would refuse by default.
std::string cbor(const json& j) {
  const std::vector<uint8_t> b = json::to_cbor(j);
  return std::string(b.begin(), b.end());
}

TEST(RecordStream, BothRecordTypesRoundTripAfterTheirDescription) {
  const std::vector<MetricAgentData> data = {
      {.Type = MetricAgentDataType::kVariable, .Name = "sql_mode", .Value = "STRICT_TRANS_TABLES"},
      ConninfoRecord({.connectionId = "42", .client = "[::1]:3306", .user = "u", .schema = "s", .queryId = 7}),
      {.Type = MetricAgentDataType(9)},  // unknown types travel; the receiver judges them
  };
  // The explicit length 11 keeps the NUL inside Text; built from the literal alone, the string
  // would end after the 8 bytes before it. The query ID is the largest uint64, which a double
  // could not hold exactly.
  const api::QuerySample sample{.Query = ~uint64_t{0},
                                .Database = "shop",
                                .Origin = "10.0.0.7:5123",
                                .Host = 1,
                                .Ts = 1700000000,
                                .Latency = 0.25,
                                .Text = std::string("select \xff\0 1", 11),  // bytes, not text
                                .Truncated = true,
                                .Plan = json{{"query_block", {{"cost", 1.5}}}},
                                .FailedRules = std::vector<api::RuleResult>{{.Id = "r", .Message = "m"}},
                                .ExplainError = api::ExplainError{.Code = 1064, .CodeStr = "x", .Message = "y"},
                                .ConnectionId = "42"};

  Pair d;
  RecordWriter<MetricAgentData> dataOut(*d.out);
  for (const MetricAgentData& r : data) ASSERT_TRUE(dataOut.Write(r));
  RecordReader<MetricAgentData> dataIn(*d.in);
  for (const MetricAgentData& r : data) EXPECT_EQ(dataIn.Read(), r);

  Pair s;
  RecordWriter<api::QuerySample> sampleOut(*s.out);
  ASSERT_TRUE(sampleOut.Write(sample));
  ASSERT_TRUE(sampleOut.Write(api::QuerySample{}));
  // Both records stay queued after the shutdown, so the third Read meets the end of the stream
  // instead of waiting without a limit.
  s.out->Shut();
  RecordReader<api::QuerySample> sampleIn(*s.in);
  EXPECT_EQ(sampleIn.Read(), sample);
  EXPECT_EQ(sampleIn.Read(), api::QuerySample{});
  base::Result<api::QuerySample> end = sampleIn.Read();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Message(), "EOF");  // the end of the stream, between records
}

TEST(RecordStream, DescriptionNamesTheTypeAndEveryField) {
  EXPECT_EQ(
      Description<MetricAgentData>(),
      json::parse(R"({"name":"MetricAgentData","fields":[["Type","uint8"],["Name","string"],["Value","string"]]})"));
  const json fields = Description<api::QuerySample>()["fields"];
  EXPECT_EQ(fields.size(), 17u);
  // The type text is built from the outside in: * for the optional, [] for the vector, then the
  // element's own name. ReadDescription compares it as a whole, so the two ends must spell it
  // alike.
  EXPECT_EQ(fields[13], json::parse(R"(["FailedRules","*[]RuleResult{id,message}"])"));
}

// Whatever the peer sends, the reader ends with an error that says what was wrong.
TEST(RecordStream, BadInputEndsTheStreamWithAnError) {
  const std::string description = frame(cbor(Description<api::QuerySample>()));
  json value = EncodeValue(api::QuerySample{});
  json wrongType = value;
  wrongType[1] = 5;  // Database as a number
  json negative = value;
  negative[6] = -1;  // Ts
  json notUtf8 = value;
  notUtf8[0] = "\xed\xa0";  // a query ID as a string that is not even UTF-8
  json wrongDescription = Description<api::QuerySample>();
  // Index 8 is Text, which the reader knows as a string, so the description is refused before a
  // value is read.
  wrongDescription["fields"][8][1] = "bytes";
  const struct {
    const char* name;
    // Literals holding a NUL carry the s suffix, because conversion from a plain literal stops at
    // the first NUL. The 70000 zeros take about 70 KB, far below the 4 MiB frame limit, so it is
    // the limit of 65536 elements that refuses them.
    std::string bytes;
    std::string error;
  } cases[] = {
      {"nothing", "", "EOF"},
      {"length cut short", "\0\0"s, "unexpected EOF"},
      {"closed mid-record", "\0\0\0\x20"s + "\x82\x01", "unexpected EOF"},
      {"1 GB length", "\x40\0\0\0"s, "record length 1073741824 outside 1 to 4194304"},
      {"all-ones length", "\xff\xff\xff\xff", "record length 4294967295 outside 1 to 4194304"},
      {"empty item", "\0\0\0\0"s, "record length 0 outside 1 to 4194304"},
      {"garbage", frame("\xff\xfe\xfd"), "cbor: indefinite or reserved length"},
      {"two items in one frame", frame("\x01\x02"), "cbor: bytes after the item"},
      {"string longer than its frame",
       frame("\x7a\x7f\xff\xff\xff"
             "ab"),
       "cbor: string longer than the item"},
      {"array longer than its frame", frame("\x9b\0\0\0\x10\0\0\0\0\x01"s), "cbor: container longer than the item"},
      {"nested too deep", frame(std::string(1000, '\x81') + '\x01'), "cbor: nested too deep"},
      {"tagged", frame("\xc1\x01"), "cbor: tags are not accepted"},
      {"invalid float head", frame("\xf8\x01"), "cbor: malformed item"},
      {"a million zeros", description + frame(cbor(json::array({json(std::vector<int>(70000))}))),
       "cbor: more than 65536 elements"},
      {"another type's description", frame(cbor(Description<MetricAgentData>())),
       "stream does not describe QuerySample"},
      {"a field of another type", frame(cbor(wrongDescription)), "stream does not describe QuerySample"},
      {"no description", frame(cbor(value)), "stream does not describe QuerySample"},
      {"a field missing", description + frame(cbor(json::array({1, "db"}))), "QuerySample: not an array of 17 fields"},
      {"a field of the wrong type", description + frame(cbor(wrongType)),
       "QuerySample: field 1: json: expected string"},
      {"a string not in UTF-8 where a number goes", description + frame(cbor(notUtf8)),
       "QuerySample: field 0: json: expected unsigned"},
      {"a number out of range", description + frame(cbor(negative)), "QuerySample: field 6: json: expected unsigned"},
      {"a map for the value", description + frame(cbor(json::object())), "QuerySample: not an array of 17 fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.Raw(c.bytes);
    RecordReader<api::QuerySample> in(*p.in);
    base::Result<api::QuerySample> r = in.Read();
    ASSERT_FALSE(r);
    // Only the start of the message is compared, since a refused description adds an excerpt or a
    // reason after it.
    EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error) << r.error().Message();
  }
}

// A companion of another version: the fields are read by name, whatever their order; unknown
// ones are skipped, optional ones may be missing, and a required one may not.
TEST(RecordStream, FieldsAreReadByNameFromTheDescription) {
  const auto describe = [](std::vector<json> fields) {
    return json{{"name", "QuerySample"}, {"fields", std::move(fields)}};
  };
  const api::QuerySample want{.Query = 7, .Text = "select 1", .ConnectionId = "42"};
  const json ours = Description<api::QuerySample>()["fields"];
  const json wantValue = EncodeValue(want);
  std::vector<json> fields{{"Colour", "string"}};  // a field this agent does not know comes first
  json value = json::array({"blue"});
  // The test k-- > 0 visits 16 down to 0 without letting the unsigned index wrap inside the loop.
  // Each pass appends to both lists, so name and value share a position. The reader's layout
  // becomes kSkipped, 16, 15, 14, 12 and so on down to 0.
  for (size_t k = ours.size(); k-- > 0;) {  // then every field but FailedRules, backwards
    if (ours[k][0] == "FailedRules") continue;
    fields.push_back(ours[k]);
    value.push_back(wantValue[k]);
  }
  Pair p;
  p.Raw(frame(cbor(describe(fields))) + frame(cbor(value)));
  RecordReader<api::QuerySample> in(*p.in);
  EXPECT_EQ(in.Read(), want);

  std::vector<json> noText;
  for (const json& f : ours) {
    if (f[0] != "Text") noText.push_back(f);
  }
  std::vector<json> twice = ours;
  // The repeated Query comes last, after its first entry has marked the field as seen; the
  // duplicate check catches it before the check for missing fields runs.
  twice.push_back(twice[0]);
  const struct {
    const char* name;
    json description;
    std::string error;
  } refused[] = {
      {"a required field missing", describe(noText), "stream does not describe QuerySample: field Text missing"},
      {"a field twice", describe(twice), "stream does not describe QuerySample: field Query twice"},
      {"a malformed field", describe({json::array({"Query"})}),
       "stream does not describe QuerySample: malformed field [\"Query\"]"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Pair q;
    // No value follows the description, so a reader that wrongly accepted it would report EOF and
    // fail the exact comparison below.
    q.Raw(frame(cbor(c.description)));
    RecordReader<api::QuerySample> reader(*q.in);
    base::Result<api::QuerySample> r = reader.Read();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST(RecordStream, AWriteAfterThePeerLeftFails) {
  Pair p;
  // Destroying the Conn closes its socket, so the first item written, the description, already
  // fails with EPIPE. The test also needs that write not to raise SIGPIPE, whose default action
  // would end the process.
  p.in.reset();
  RecordWriter<MetricAgentData> out(*p.out);
  base::Status s = out.Write({.Name = "sql_mode"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "write: Broken pipe");
}

}  // namespace
}  // namespace common
