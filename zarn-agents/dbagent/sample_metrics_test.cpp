/*
 * Fake query events go into a SampleMetrics, a second is closed, and the named values of the
 * resulting telemetry sample are compared with numbers worked out by hand. The fixture supplies
 * what the tests share: a channel that receives the query tags, a steady clock that only moves
 * forward, and the process-wide tagging switch, which is turned on around each test. The order is
 * to add events, call CloseSecond with the next timestamp and then drain the tags; Prune stands
 * for the once-a-minute clean-up. One test builds its own SampleMetrics because it needs an event
 * sink and a callback for denied tags, and ScrubOrigin is checked on its own with a table.
 */
#include "zarn-agents/dbagent/sample_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "zarn-agents/dbagent/fake_query_event.h"

namespace dbagent {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The engine is created at this Unix second, and the tests close kStart + 1, kStart + 2 and so on,
// so timestamps rise by one for each closed second.
constexpr uint32_t kStart = 1'700'000'000;

// values maps the sample's names to values, for comparison.
std::map<std::string, double> values(const telemetry::Sample& s) {
  std::map<std::string, double> out;
  for (const auto& [name, specimen] : s.Points) out[name] = specimen.Value;
  return out;
}

// Tagging is switched by a free function, so its state outlives any one SampleMetrics. It is set
// before each test and again afterwards because one test turns it off and would otherwise change
// the tests that run next.
struct EventsTest : ::testing::Test {
  void SetUp() override { SetTagging(true); }
  void TearDown() override { SetTagging(true); }

  // The engine gets a pointer to the fixture's tag channel, so it must not outlive the fixture; a
  // local in a test body is destroyed first. There is no event sink and no denial callback here,
  // which is enough for tests that never reach a high tag rate.
  SampleMetrics make(MetricsSettings settings = {.hostId = 7}) {
    auto m = SampleMetrics::New(std::move(settings), {.events = nullptr, .denyTag = {}, .tags = &tags}, kStart);
    EXPECT_TRUE(m.has_value());
    return std::move(*m);
  }
  // feed adds the events one millisecond apart, so that each counts for the p99 metrics.
  void feed(SampleMetrics& m, const std::vector<QueryEventFields>& events) {
    for (const QueryEventFields& f : events) {
      // The clock is a member and moves before each Add, so the spacing also holds between the
      // last event of one feed and the first of the next.
      clock += milliseconds(1);
      m.Add(FakeQueryEvent(f), clock);
    }
  }
  // Receives without waiting until the channel is empty, so a later call returns only the tags
  // sent since this one.
  std::vector<QueryTag> drainTags() {
    std::vector<QueryTag> out;
    while (auto t = tags.TryRecv()) out.push_back(*t);
    return out;
  }

  task::Chan<QueryTag> tags{100};
  steady_clock::time_point clock = steady_clock::now();
};

// Takes three events of two families through one second and checks every group of names they
// touch. The times add up per family: 3 ms + 1 ms gives time_us 4000 for ab. For p99, n = 2 gives
// floor(1.98) − 1 = 0, the smaller value, 1000 µs; a family with a single value reports that
// value. The action picks the letter before the ID, p for prepare, and an event without a database
// counts under unknown_database. A band includes its upper edge: 1 ms falls in 500–1000 µs, while
// 2 ms and 3 ms fall in the next.
TEST_F(EventsTest, AKnownStreamBecomesItsMetrics) {
  SampleMetrics m = make();
  feed(m, {
              {.affectedRows = 2, .database = "Shop_2024", .duration = milliseconds(3), .error = "1064",
               .examinedRows = 10, .lockTime = microseconds(1500), .origin = "10.0.0.7:51544", .queryId = 0xab,
               .sentRows = 1, .user = "app", .verb = "select", .warnings = 1},
              {.database = "Shop_2024", .duration = milliseconds(1), .noIndex = true, .origin = "10.0.0.7:40000",
               .queryId = 0xab, .slow = true, .user = "app", .verb = "select"},
              {.action = "prepare", .badIndex = true, .duration = milliseconds(2), .queryId = 0xcd, .verb = "update"},
          });
  std::optional<telemetry::Sample> s = m.CloseSecond(kStart + 1);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Host, 7u);
  EXPECT_EQ(s->Timestamp, kStart + 1);
  std::map<std::string, double> v = values(*s);

  const std::map<std::string, double> expected = {
      {"host.queries.q.00000000000000ab.tput", 2},
      {"host.queries.q.00000000000000ab.time_us", 4000},
      {"host.queries.q.00000000000000ab.lock_time_us", 1500},
      // Below a buffer's worth the stream answers element floor(n × 0.99) − 1 of the sorted values.
      {"host.queries.q.00000000000000ab.p99_latency_us", 1000},
      {"host.queries.q.00000000000000ab.warnings.tput", 1},
      {"host.queries.q.00000000000000ab.affected_rows.tput", 2},
      {"host.queries.q.00000000000000ab.rows_examined.tput", 10},
      {"host.queries.q.00000000000000ab.rows_sent.tput", 1},
      {"host.queries.q.00000000000000ab.no_index.tput", 1},
      {"host.queries.q.00000000000000ab.slow.tput", 1},
      {"host.queries.q.00000000000000ab.errors.tput", 1},
      {"host.queries.q.00000000000000ab.errors.1064.tput", 1},
      {"host.queries.q.00000000000000ab.errors.mysql.tput", 1},
      {"host.queries.q.00000000000000ab.errors.mysql.1064.tput", 1},
      {"host.queries.p.00000000000000cd.tput", 1},
      {"host.queries.p.00000000000000cd.time_us", 2000},
      {"host.queries.p.00000000000000cd.p99_latency_us", 2000},
      {"host.queries.p.00000000000000cd.no_good_index.tput", 1},
      {"host.totals.queries.tput", 3},
      {"host.totals.queries.errors.mysql.tput", 1},
      // Numbers in database names are digested; the tag keeps them.
      {"host.dbs.shop_?.tput", 2},
      {"host.dbs.shop_?.errors.tput", 1},
      {"host.dbs.unknown_database.tput", 1},
      {"host.users.app.tput", 2},
      {"host.callers.10_0_0_7.tput", 2},
      {"host.verbs.select.tput", 2},
      {"host.verbs.update.tput", 1},
      {"host.totals.queries.latency.band_0000000us_0000100us.count", 0},
      {"host.totals.queries.latency.band_0000500us_0001000us.count", 1},
      {"host.totals.queries.latency.band_0001000us_0005000us.count", 2},
      {"host.totals.queries.latency.band_1000000us_inf.count", 0},
      {"agents.bm_mysql_metrics.queries.tput", 3},
      {"host.totals.queries.digest_truncated.tput", 0},
  };
  // Indexing the map yields 0 for a name the sample lacks, so an entry that expects 0 holds for a
  // missing name as well. Where absence itself matters, the tests use Has or count.
  for (const auto& [name, value] : expected) EXPECT_EQ(v[name], value) << name;
  // Metrics are counters, except the running totals.
  EXPECT_EQ(s->Get("host.dbs.shop_?.tput").Type, telemetry::kCount);
  EXPECT_EQ(s->Get("agents.bm_mysql_metrics.queries.tput").Type, telemetry::kCumulative);
  // Zero values are left out, the histogram's bands excepted.
  EXPECT_FALSE(s->Has("host.queries.p.00000000000000cd.warnings.tput"));
  EXPECT_FALSE(s->Has("host.dbs.shop_?.errors.mysql.tput"));
  // All 13 bands are sent, including those with no executions.
  EXPECT_EQ(s->GetMatches("host.totals.queries.latency.%.count").size(), 13u);

  // Tags are sent per execution, not per distinct value: both ab events yield db, user and origin
  // in that order. The third event has none of the three and sends nothing. The database is
  // lowercased but keeps its digits, unlike in the metric name.
  EXPECT_THAT(drainTags(), ElementsAre(QueryTag{0xab, "db", "shop_2024"}, QueryTag{0xab, "user", "app"},
                                       QueryTag{0xab, "origin", "10_0_0_7"}, QueryTag{0xab, "db", "shop_2024"},
                                       QueryTag{0xab, "user", "app"}, QueryTag{0xab, "origin", "10_0_0_7"}));

  // Records restart every second; the running totals go on.
  feed(m, {{.duration = milliseconds(1), .queryId = 0xab}});
  // One more event gives 1 for the family but 3 + 1 = 4 for the agent's running total, and the
  // family that was idle in this second is absent.
  v = values(*m.CloseSecond(kStart + 2));
  EXPECT_EQ(v["host.queries.q.00000000000000ab.tput"], 1);
  EXPECT_EQ(v.count("host.queries.p.00000000000000cd.tput"), 0u);
  EXPECT_EQ(v["agents.bm_mysql_metrics.queries.tput"], 4);
}

// Each event here sits at the edge of a counting rule, with an ID of its own so that the family
// names show which rule applied. Only the last two share an ID, 6, to show that an execution
// outside the bands still counts in its family.
TEST_F(EventsTest, EdgeCasesOfCounting) {
  SampleMetrics m = make();
  feed(m, {
              // Zero duration: rows only.
              {.database = "a", .duration = nanoseconds(0), .examinedRows = 5, .queryId = 1},
              // A cursor operation is not counted either.
              {.database = "a", .duration = milliseconds(1), .cursorOp = true, .queryId = 2},
              // The agent's own EXPLAIN: counts and times, no warnings, flags, errors or tags.
              {.database = "a", .duration = microseconds(100), .error = "1146", .noIndex = true, .queryId = 3,
               .tags = {{"bmopts", "sampleexplain"}}, .warnings = 2},
              // Ignored altogether.
              {.duration = milliseconds(1), .blacklisted = true, .queryId = 4},
              {.action = "xyz", .duration = milliseconds(1), .queryId = 5},
              // Exactly 1 µs counts in no band.
              {.duration = microseconds(1), .queryId = 6},
              {.digestTruncated = true, .duration = seconds(2), .queryId = 6},
          });
  std::map<std::string, double> v = values(*m.CloseSecond(kStart + 1));
  EXPECT_EQ(v.count("host.queries.q.0000000000000001.tput"), 0u);
  EXPECT_EQ(v["host.queries.q.0000000000000001.rows_examined.tput"], 5);
  EXPECT_EQ(v.count("host.queries.q.0000000000000002.tput"), 0u);
  EXPECT_EQ(v["host.queries.q.0000000000000003.tput"], 1);
  EXPECT_EQ(v["host.queries.q.0000000000000003.time_us"], 100);
  EXPECT_EQ(v.count("host.queries.q.0000000000000003.warnings.tput"), 0u);
  EXPECT_EQ(v.count("host.queries.q.0000000000000003.no_index.tput"), 0u);
  EXPECT_EQ(v.count("host.queries.q.0000000000000003.errors.tput"), 0u);
  EXPECT_EQ(v.count("host.queries.q.0000000000000004.tput"), 0u);
  EXPECT_EQ(v.count("host.queries.x.0000000000000005.tput"), 0u);
  EXPECT_EQ(v["host.totals.queries.latency.band_0000000us_0000100us.count"], 1);  // the 100 µs EXPLAIN
  EXPECT_EQ(v["host.totals.queries.latency.band_1000000us_inf.count"], 1);
  EXPECT_EQ(v["host.queries.q.0000000000000006.tput"], 2);
  // Seven events were fed and two ignored, the blacklisted one and the one with action xyz, which
  // leaves 5. The zero-duration event and the cursor operation are in this total although neither
  // counts as an execution of its family.
  EXPECT_EQ(v["agents.bm_mysql_metrics.queries.tput"], 5);
  EXPECT_EQ(v["host.totals.queries.digest_truncated.tput"], 1);
  // Only the events without the EXPLAIN tag tag their database.
  EXPECT_THAT(drainTags(), ElementsAre(QueryTag{1, "db", "a"}, QueryTag{2, "db", "a"}));

  // A family that counts nothing disappears at the minute; one that counted stays until then.
  feed(m, {{.duration = milliseconds(1), .queryId = 6}});
  // Pruning comes while the second is still open, so family 6 has a count not yet reported. It
  // must survive, or that execution would be missing from the sample closed next.
  m.Prune();
  v = values(*m.CloseSecond(kStart + 2));
  EXPECT_EQ(v["host.queries.q.0000000000000006.tput"], 1);
  // Closing the second reset the counts and nothing was added since, so this pruning removes
  // family 6 as well.
  m.Prune();
  EXPECT_FALSE(m.CloseSecond(kStart + 3).has_value());  // no family left: nothing to send
}

TEST_F(EventsTest, CommentTagsBecomeRecordsAndQueryTags) {
  SampleMetrics m = make();
  feed(m, {
              {.duration = milliseconds(1), .queryId = 9, .tags = {{"App", "Checkout"}, {"team", "!!"}}},
              {.duration = milliseconds(1), .queryId = 9, .tags = {{"app", "checkout"}}},
          });
  std::map<std::string, double> v = values(*m.CloseSecond(kStart + 1));
  // Names and values are lowercased before they are counted, so App/Checkout and app/checkout add
  // up in one record.
  EXPECT_EQ(v["host.queries.tagged.app.checkout.tput"], 2);
  EXPECT_EQ(v["host.totals.queries.tagged.tput"], 2);
  // Three tags arrived but the total is 2: the one whose value scrubs to nothing is not counted.
  EXPECT_EQ(v["agents.bm_mysql_metrics.tags.per_tag_totals"], 2);
  EXPECT_EQ(v["agents.bm_mysql_metrics.tags.high_rate"], 0);
  EXPECT_EQ(v.count("host.queries.tagged.team.tput"), 0u);  // its value scrubs to nothing
  EXPECT_THAT(drainTags(), ElementsAre(QueryTag{9, "app", "checkout"}, QueryTag{9, "app", "checkout"}));

  // Tagging off: no tag metrics, no query tags.
  SetTagging(false);
  // The switch takes effect on an engine that already exists. The event carries a database as well
  // as a comment tag, to show that the database metric goes on while both kinds of query tag stop.
  feed(m, {{.database = "shop", .duration = milliseconds(1), .queryId = 9, .tags = {{"app", "x"}}}});
  v = values(*m.CloseSecond(kStart + 2));
  EXPECT_EQ(v.count("host.queries.tagged.app.x.tput"), 0u);
  EXPECT_EQ(v.count("agents.bm_mysql_metrics.tags.per_tag_totals"), 0u);
  EXPECT_EQ(v["host.dbs.shop.tput"], 1);
  EXPECT_TRUE(drainTags().empty());
}

TEST_F(EventsTest, OptionsSwitchKindsOff) {
  // digestMetrics is off as well, so that the names checked for absence are the ones that would
  // appear. With it on, the digit in db1 would be replaced and the check for host.dbs.db1 would
  // prove nothing.
  SampleMetrics m = make({.hostId = 7, .dbMetrics = false, .userMetrics = false, .callerMetrics = false,
                          .digestMetrics = false});
  feed(m, {{.database = "db1", .duration = milliseconds(1), .origin = "h", .user = "u"}});
  std::map<std::string, double> v = values(*m.CloseSecond(kStart + 1));
  EXPECT_EQ(v.count("host.dbs.db1.tput"), 0u);
  EXPECT_EQ(v.count("host.users.u.tput"), 0u);
  EXPECT_EQ(v.count("host.callers.h.tput"), 0u);
  EXPECT_TRUE(drainTags().empty());

  // With only digesting switched off, the database record exists and keeps its digit.
  SampleMetrics digits = make({.hostId = 7, .digestMetrics = false});
  feed(digits, {{.database = "db1", .duration = milliseconds(1)}});
  EXPECT_TRUE(digits.CloseSecond(kStart + 1)->Has("host.dbs.db1.tput"));
}

TEST_F(EventsTest, EachKindOfRecordIsBounded) {
  SampleMetrics m = make({.hostId = 7, .maxRecords = 2});
  for (uint64_t id = 1; id <= 5; ++id) {
    // The databases are dbb to dbf for IDs 1 to 5, so every event asks for both a new query record
    // and a new database record.
    feed(m, {{.database = "db" + std::string(1, char('a' + id)), .duration = milliseconds(1), .queryId = id}});
  }
  std::map<std::string, double> v = values(*m.CloseSecond(kStart + 1));
  EXPECT_EQ(v["host.totals.queries.tput"], 5);  // every event counts in the totals
  EXPECT_EQ(v.count("host.queries.q.0000000000000003.tput"), 0u);
  EXPECT_EQ(v.count("host.dbs.dbd.tput"), 0u);
  // With room for 2 records of each kind, IDs 3 to 5 and databases dbd to dbf find no place: 3 + 3
  // = 6.
  EXPECT_EQ(m.LeftOut(), 6u);
  // The minute's pruning makes room again.
  m.Prune();
  // ID 3 was refused earlier. Families 1 and 2 counted nothing after the second closed, so pruning
  // dropped them and freed their places.
  feed(m, {{.duration = milliseconds(1), .queryId = 3}});
  EXPECT_TRUE(m.CloseSecond(kStart + 2)->Has("host.queries.q.0000000000000003.tput"));
}

TEST_F(EventsTest, CloseLatenciesAreLeftOutOfThePercentile) {
  SampleMetrics m = make();
  // 100 executions in a burst: only the first is 333 µs after the previous accepted one.
  for (int i = 1; i <= 100; ++i) {
    // The events are 1 µs apart and their durations rise from 1 ms to 100 ms. Had every latency
    // been accepted, the percentile would lie near the top of that range; only the first is, hence
    // 1000 µs, while all 100 still count as executions.
    m.Add(FakeQueryEvent({.duration = milliseconds(i)}), clock + microseconds(i));
  }
  std::map<std::string, double> v = values(*m.CloseSecond(kStart + 1));
  EXPECT_EQ(v["host.totals.queries.tput"], 100);
  EXPECT_EQ(v["host.totals.queries.p99_latency_us"], 1000);
}

// Drives one tag over the allowed rate of distinct values and checks the three results: the
// callback names the tag, one event is sent, and the sample of that second flags the rate without
// the tag's records. The list of denied names and the event sink are declared before the engine
// that refers to them, so they outlive it.
TEST_F(EventsTest, AHighTagRateBlocksTheTagThatCausesIt) {
  std::vector<std::string> denied;
  struct Events final : api::EventCreator {
    base::Status Create(api::Event& e) override {
      // Stores a copy, so the event can be inspected after the engine is done with it.
      sent.push_back(e);
      return {};
    }
    std::vector<api::Event> sent;
  } events;
  auto made = SampleMetrics::New(
      {.hostId = 7, .maxAvgDigestRate = 1, .maxSampleSlots = 100000},
      {.events = &events, .denyTag = [&](std::string_view name) { denied.emplace_back(name); }, .tags = nullptr},
      kStart);
  ASSERT_TRUE(made.has_value());
  SampleMetrics& m = *made;
  // 20 new values of one tag every second, for long enough that the detector believes it.
  int next = 0;
  std::optional<telemetry::Sample> last;
  // The loop ends with the first second in which a tag is denied, so `last` holds the sample of
  // exactly that second. The limit of 599 rounds, or 11,980 values, keeps the test finite if no
  // denial comes.
  for (uint32_t t = kStart + 1; t < kStart + 600 && denied.empty(); ++t) {
    for (int i = 0; i < 20; ++i) {
      clock += milliseconds(1);
      m.Add(FakeQueryEvent({.duration = milliseconds(1), .tags = {{"session", std::to_string(next++)}}}), clock);
    }
    last = m.CloseSecond(t);
  }
  ASSERT_THAT(denied, ElementsAre("session"));
  ASSERT_EQ(events.sent.size(), 1u);
  EXPECT_EQ(events.sent[0].Type, "High Distinct Tag Rate");
  EXPECT_EQ(events.sent[0].Level, "info");
  EXPECT_EQ(events.sent[0].Metric, "agents.bm_mysql_metrics.tags.avg_tput");
  EXPECT_EQ(events.sent[0].Message,
            "High distinct tag rate detected for \"session\". Tag metrics disabled for that particular tag.");
  EXPECT_EQ(last->Get("agents.bm_mysql_metrics.tags.high_rate").Value, 1);
  EXPECT_TRUE(last->GetMatches("host.queries.tagged.session.%").empty());  // discarded for the second
  // Only the offending tag is blocked; tagging as a whole stays on.
  EXPECT_TRUE(TaggingEnabled());
}

// A port after an IPv4 address is dropped, while the last group of ::1 is not mistaken for one.
// Each run of other characters becomes a single underscore, except at the start, where it
// vanishes: [fe80::1] loses its first bracket, and its last one becomes the trailing underscore.
TEST(ScrubOriginTest, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.0.0.7:51544", "10_0_0_7"}, {"app-1.example", "app_1_example"}, {"::1", "1"},
      {"[fe80::1]", "fe80_1_"},       {"host:", "host_"},                 {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ScrubOrigin(in), want) << in;
}

}  // namespace
}  // namespace dbagent
