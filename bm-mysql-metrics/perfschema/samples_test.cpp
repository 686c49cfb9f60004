/*
 * Tests the reader that turns rows of the statement history into query samples, and the filter
 * that sends the tags of sampled statements. The reader runs on a closed queue of ticks against a
 * scripted server, and its gauges, samples and log lines are then compared. Its position is the
 * largest TIMER_END accepted so far, which shows up in the next read's condition; that is how a
 * test scripts a chain of reads. The position lives inside one run, while the querier, the origins
 * and the sample queue belong to the fixture and carry over between runs.
 */
#include "bm-mysql-metrics/perfschema/samples.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <algorithm>

#include "bm-mysql-metrics/util/thread_origin.h"
#include "platform/mysql/error.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_querier.h"

namespace mysqlagent::perfschema {
namespace {

using std::chrono::seconds;

constexpr uint32_t kNow = 1'700'000'000;
constexpr std::string_view kUptime = "where variable_name='Uptime'";
constexpr std::string_view kFirstRead = "timer_end > 0";  // no upper bound: a restart's read
constexpr std::string_view kText = "SELECT IFNULL(SQL_TEXT,'')";

// The provider knows the digests it is given.
class FakeProvider final : public QueryIDProvider {
 public:
  std::map<std::string, QueryID, std::less<>> ids;
  std::vector<std::string> asked;
  QueryID ID(std::string_view digest) override {
    asked.emplace_back(digest);
    auto it = ids.find(digest);
    // A digest that is not listed gets an empty QueryID, which the reader counts under
    // samples_failedid.
    return it == ids.end() ? QueryID{} : it->second;
  }
  void Close() override {}
};

// Verdict gives every execution the same bits.
class Verdict final : public filter::Filter {
 public:
  explicit Verdict(uint8_t bits) : bits_(bits) {}
  filter::Result Check(uint32_t, const filter::Event&, filter::Result in) override { return in.With(bits_); }

 private:
  uint8_t bits_;
};

// One row of the history as the reader's statement returns it, in text form. The units differ: ts
// is in seconds since the epoch, durationNs in nanoseconds and timerEnd in picoseconds. textHead
// is the first six bytes of the statement, just long enough for the marker these tests use.
struct Exec {
  uint64_t thread = 5, event = 11;
  std::string digest = "d1", schema = "", ts = "1700000000.25", durationNs = "2500000", timerEnd = "2000", error = "0",
              warnings = "1", textHead = "SELECT";
};

mysql::Rows execs(const std::vector<Exec>& list) {
  mysql::Rows rows{
      .columns = {"thread_id", "event_id", "digest", "schema", "ts", "dur", "end", "errno", "warnings", "head"}};
  for (const Exec& e : list) {
    rows.rows.push_back({std::to_string(e.thread), std::to_string(e.event), e.digest, e.schema, e.ts, e.durationNs,
                         e.timerEnd, e.error, e.warnings, e.textHead});
  }
  return rows;
}

mysql::Rows row(std::vector<std::string> cells) {
  mysql::Row r(cells.begin(), cells.end());
  return mysql::Rows{.columns = std::vector<std::string>(cells.size(), "c"), .rows = {r}};
}

// After(end) is the text of the read that follows one whose largest TIMER_END was `end`.
std::string after(std::string_view end) { return "timer_end > " + std::string(end) + " and"; }

class Samples : public ::testing::Test {
 protected:
  Samples() {
    // The cells are the server's start time and its current time: up for 10,000 seconds, with a
    // clock that agrees with the first tick.
    db_.Answer(std::string(kUptime), row({"1699990000", std::to_string(kNow)}));
    provider_.ids = {{"d1", {.id = 0x1111, .verb = "select"}},
                     {"secret", {.id = 0x2222, .verb = "set", .sensitive = true}},
                     {"untracked", {.id = 0x3333, .verb = "select"}}};
  }

  // Run runs the reader over `ticks` ticks, one a second from kNow, and returns the gauges of
  // each tick that sent them.
  std::vector<std::map<std::string, double>> Run(int ticks, uint8_t bits = filter::Result::kSample) {
    // Has room for the whole run, since the ticks go in before anything receives them; closing it
    // lets GetSamples end after the last one.
    task::Chan<task::TimePoint> tickChan(ticks);
    for (int i = 0; i < ticks; ++i) EXPECT_TRUE(tickChan.TrySend(task::TimePoint(seconds(kNow + i))));
    tickChan.Close();
    filter::FilterChain chain;
    chain.Add(std::make_unique<Verdict>(bits));
    task::Chan<telemetry::Sample> telemetry(1000);
    GetSamples({.db = db_,
                .prefix = "/*M*/ ",
                .digestLock = digestLock_,
                .origins = origins_,
                .table = "performance_schema.events_statements_history_long",
                .ticks = tickChan,
                .samples = telemetry,
                .querySamples = querySamples_,
                .chain = chain,
                .provider = provider_,
                .tracked = [](uint64_t id) { return id != 0x3333; },
                .checkin = *state_,
                .hostId = 9,
                .disableSampling = disableSampling_,
                .sampleTextOn = [this] { return sampleTextOn_; }});
    std::vector<std::map<std::string, double>> out;
    // A tick that sent no gauges leaves no entry, so the size of the result counts the ticks that
    // reported, and an index need not be a tick number.
    while (std::optional<telemetry::Sample> s = telemetry.TryRecv()) {
      std::map<std::string, double> gauges;
      for (const auto& [name, spec] : s->Points) {
        EXPECT_EQ(spec.Type, telemetry::kGauge);
        gauges[name.substr(std::string_view("agents.bm_mysql_metrics.").size())] = spec.Value;
      }
      out.push_back(std::move(gauges));
    }
    return out;
  }

  std::vector<api::QuerySample> Sent() {
    std::vector<api::QuerySample> out;
    while (std::optional<api::QuerySample> s = querySamples_.TryRecv()) out.push_back(std::move(*s));
    return out;
  }

  bool Logged(std::string_view text) const {
    for (const std::string& l : log_.Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  testsupport::CapturedLog log_{logging::kDebug};
  testsupport::FakeQuerier db_;
  DigestLock digestLock_;
  util::ThreadOrigins origins_{[] { return uint64_t{0}; }};
  FakeProvider provider_;
  task::Chan<api::QuerySample> querySamples_{16};
  checkin::Registry checkins_;
  std::shared_ptr<checkin::State> state_ = checkins_.StartWithTimeout("GetSamplesPS", checkin::Duration::zero());
  bool disableSampling_ = false;
  bool sampleTextOn_ = false;
};

TEST_F(Samples, TheFirstReadSetsTheStartingPointThenChosenExecutionsBecomeSamples) {
  // This row is counted but not sampled: the first read just fixes the position at 1000, where the
  // second read starts.
  db_.Answer(std::string(kFirstRead), execs({{.event = 10, .timerEnd = "1000"}}));
  db_.Answer(after("1000"), execs({
                                {.schema = "", .error = "0"},          // sampled
                                {.event = 12, .digest = "secret"},     // sensitive: no text fetch
                                {.event = 13, .digest = "unknown"},    // no query ID
                                {.event = 14, .digest = "untracked"},  // the digest reader does not know it
                                {.event = 15, .timerEnd = "2100", .error = "1146"},    // text gone meanwhile
                                {.event = 16, .digest = "own", .textHead = "/*M*/ "},  // the agent's own
                            }));
  // A text is fetched by thread and event ID in a statement of its own. Event 15 gets no row back
  // and so adds to samples_failedtext.
  db_.Answer("THREAD_ID=5 AND EVENT_ID=11", row({"SELECT * FROM t WHERE id = 1"}));
  db_.Answer("THREAD_ID=5 AND EVENT_ID=15", mysql::Rows{.columns = {"t"}});
  // The largest end time so far is event 15's 2100, so the third read starts there although that
  // execution gave no sample.
  db_.Answer(after("2100"), execs({}));
  origins_.Set("5", "app", "10.0.0.7:5000");

  const auto gauges = Run(3);
  ASSERT_EQ(gauges.size(), 3u);
  EXPECT_EQ(gauges[0].at("samples.row_count"), 1);
  EXPECT_EQ(gauges[0].at("samples_sent.tput"), 0);
  // The six rows split up as one sent, one untracked, one without an ID and two without a text
  // (the sensitive one and event 15). The agent's own row is in samples.row_count and in no other
  // gauge.
  EXPECT_EQ(gauges[1], (std::map<std::string, double>{{"samples.row_count", 6},
                                                      {"samples_untracked.tput", 1},
                                                      {"samples_sent.tput", 1},
                                                      {"samples_failedts.tput", 0},
                                                      {"samples_failedsend.tput", 0},
                                                      {"samples_failedid.tput", 1},
                                                      {"samples_failedtext.tput", 2},
                                                      {"samples_audit.tput", 0},
                                                      {"samples_important.tput", 0},
                                                      {"samples_ratelimited.tput", 0},
                                                      {"samples_dropped.tput", 0}}));
  EXPECT_EQ(gauges[2].at("samples.row_count"), 0);
  EXPECT_EQ(std::count(provider_.asked.begin(), provider_.asked.end(), "own"), 0);

  const std::vector<api::QuerySample> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // The expected values come from the row: 2500000 ns is 0.0025 s, the start time 1700000000.25
  // loses its fraction, error 0 gives no error text and an empty schema becomes null_database.
  // User and origin come from the entry for thread 5 in origins_.
  EXPECT_EQ(sent[0], (api::QuerySample{.Query = 0x1111,
                                       .Database = "null_database",
                                       .User = "app",
                                       .Origin = "10.0.0.7:5000",
                                       .Host = 9,
                                       .Ts = kNow,
                                       .Latency = 0.0025,
                                       .Text = "SELECT * FROM t WHERE id = 1",
                                       .Truncated = false,
                                       .SampleError = "",
                                       .SampleWarnings = 1}));
  EXPECT_EQ(db_.Count(std::string(kText)), 2);  // never for the sensitive digest
  EXPECT_TRUE(Logged("[INFO] using performance_schema.events_statements_history_long for samples"));
  EXPECT_TRUE(Logged("[DEBUG] capturing sample for 0000000000001111/query"));
  // The statement of the second read, whole.
  EXPECT_EQ(
      db_.Count("/*M*/ select thread_id, event_id, digest, IFNULL(current_schema,''), 1699990000 + timer_start / "
                "1000000000000, floor((timer_end - timer_start) / 1000), timer_end, mysql_errno, warnings, "
                "LEFT(CAST(IFNULL(sql_text,'') AS BINARY), 6) from "
                "performance_schema.events_statements_history_long where digest is not null and end_event_id is not "
                "null and timer_end > 1000 and timer_end < (60000000000000+1000)"),
            1);
  // The empty third read restarts the reader: the fourth tick would read the start time again.
  EXPECT_EQ(db_.Count(std::string(kUptime)), 1);
}

TEST_F(Samples, TextsAreCutAndMarkedAsTheirLimitsSay) {
  struct Case {
    const char* name;
    std::string text;
    uint8_t bits;
    size_t length;
    bool truncated;
  };
  // Byte 4095 is the last one inside the 4096-byte cut, and byte 10 starts a two-byte sequence
  // that is not continued, so both bad bytes are in the text that is sent.
  std::string big(1 << 20, 'a');
  big[4095] = '\xff';  // invalid UTF-8 passes as bytes, cut or not
  big[10] = '\xc3';
  const uint8_t sample = filter::Result::kSample, important = sample | filter::Result::kImportant;
  // The cut is at 4096 bytes, or at 16384 when the execution is important. Separately, a text of
  // exactly 1024 bytes, or one ending in three dots, is flagged as already cut by the server
  // though its bytes go out unchanged. A length of 1023 is not flagged, nor is 5000 for an
  // important execution.
  const std::vector<Case> cases = {
      {"short", "select 1", sample, 8, false},
      {"exactly the server's limit", std::string(1024, 'x'), sample, 1024, true},
      {"one below it", std::string(1023, 'x'), sample, 1023, false},
      {"the server's cut mark", "select ...", sample, 10, true},
      {"over the sample limit", std::string(5000, 'x'), sample, 4096, true},
      {"important: its own limit", std::string(5000, 'x'), important, 5000, false},
      {"important, over its limit", std::string(20000, 'x'), important, 16384, true},
      {"1 MB with invalid UTF-8", big, sample, 4096, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one querier, so the answers are one-time: a run uses up its three, and the
    // next case cannot get an old text.
    db_.AnswerOnce(std::string(kFirstRead), execs({{.event = 10, .timerEnd = "1000"}}));
    db_.AnswerOnce(after("1000"), execs({{}}));
    db_.AnswerOnce("EVENT_ID=11", row({c.text}));
    Run(2, c.bits);
    const std::vector<api::QuerySample> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Text, c.text.substr(0, c.length));
    EXPECT_EQ(sent[0].Truncated, c.truncated);
  }
}

TEST_F(Samples, TheTimerWrapIsCorrectedOnceAndAChangeOfWrapPausesTheReader) {
  // The timer counts picoseconds in 64 bits and wraps after 2^64 ps, about 18446744 s:
  // 1700000000.5 - 18446744 = 1681553256.5.
  const std::string wrapped = "1681553256.5";  // kNow + 0.5 less one wrap of 18446744 s
  // A standing answer, because the restart at the end asks for the first read again.
  db_.Answer(std::string(kFirstRead), execs({{.event = 10, .ts = wrapped, .timerEnd = "1000"}}));
  // Event 12 is dated 400 s ahead and is refused, and its end time 2001 does not move the
  // position: the following read starts after 2000.
  db_.AnswerOnce(after("1000"), execs({{.ts = wrapped},
                                       {.event = 12, .ts = std::to_string(kNow + 400), .timerEnd = "2001"}}));
  // The next read's first row has no wrap, unlike the rows before it.
  db_.AnswerOnce(after("2000"), execs({{.ts = "1700000002", .timerEnd = "3000"}, {.timerEnd = "3001"}}));
  db_.Answer("EVENT_ID=11", row({"select 1"}));

  // Tick 3 meets the changed wrap, ticks 4 to 303 are the pause (5 minutes at one tick a second),
  // and tick 304 starts over.
  const auto gauges = Run(3 + 300 + 1);
  EXPECT_TRUE(Logged("[INFO] GetSamples currentRollover is 1"));
  const std::vector<api::QuerySample> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Ts, kNow);  // moved into the window
  EXPECT_EQ(gauges[1].at("samples_failedts.tput"), 1);  // 400 s ahead of the tick: never taken
  EXPECT_TRUE(Logged("[WARN] performance_schema.events_statements_history_long: inconsistent timestamp rollover "
                     "[0!=1], a rollover just occurred? pausing samples for 5m"));
  // Paused for 300 ticks, then restarted from the start time.
  EXPECT_EQ(gauges.size(), 4u);
  EXPECT_EQ(db_.Count(std::string(kUptime)), 2);
}

TEST_F(Samples, TimerEndsCompareAsNumbers) {
  // As text, 1000 would sort before 999; as numbers the second row is in order and the third goes
  // backwards. The reader stops at that third row, so the position stays at 1000 and does not
  // reach 5000.
  db_.Answer(std::string(kFirstRead), execs({{.timerEnd = "999"}, {.timerEnd = "1000"}, {.timerEnd = "999"},
                                             {.timerEnd = "5000"}}));
  db_.Answer(after("1000"), execs({}));
  Run(2);
  EXPECT_TRUE(Logged("[WARN] Unexpected timer_end:999 original_latest_timer_end:0 latest_timer_end:1000"));
  EXPECT_EQ(db_.Count(after("1000")), 1);  // "5000" was never read
}

TEST_F(Samples, AFailedReadRestartsTheReaderOnTheNextTick) {
  // The failed first tick sends no gauges. The second reads the start time again before the
  // history, hence one set of gauges and two Uptime reads.
  db_.AnswerOnce(std::string(kFirstRead), base::Err(mysql::ServerError(1317, "70100", "interrupted")));
  db_.Answer(std::string(kFirstRead), execs({}));
  EXPECT_EQ(Run(2).size(), 1u);
  EXPECT_TRUE(Logged("[WARN] PS samples query failed: "));
  EXPECT_EQ(db_.Count(std::string(kUptime)), 2);
}

TEST_F(Samples, AFailedStartTimeReadWaits30Ticks) {
  // This one-time answer goes ahead of the standing one set in the constructor, which then serves
  // the retry.
  db_.AnswerOnce(std::string(kUptime), base::Err(mysql::ServerError(1317, "70100", "interrupted")));
  db_.Answer(std::string(kFirstRead), execs({}));
  // Tick 1 fails, ticks 2 to 31 are waited out, and tick 32 reads both the start time and the
  // history.
  EXPECT_EQ(Run(32).size(), 1u);  // the 32nd tick reads
  EXPECT_TRUE(Logged("[WARN] GetSamplesPS uptime query failed: "));
  EXPECT_EQ(db_.Count(std::string(kUptime)), 2);
}

TEST_F(Samples, WithoutEitherStatusTableTheReaderEnds) {
  // Both errors say that the table does not exist, so trying again would not help: the reader
  // gives up after these two statements and leaves the other four ticks unused.
  db_.AnswerOnce("information_schema.global_status", base::Err(mysql::ServerError(1109, "42S02", "Unknown table")));
  db_.AnswerOnce("performance_schema.global_status", base::Err(mysql::ServerError(1146, "42S02", "no such table")));
  EXPECT_EQ(Run(5).size(), 0u);
  EXPECT_TRUE(Logged("[WARN] GetSamplesPS fatal error: cannot get Uptime from I_S nor P_S"));
  EXPECT_EQ(db_.Statements().size(), 2u);
}

TEST_F(Samples, AServerClockAheadMovesTheStartTimeBack) {
  // The server's clock is 100 s ahead of the tick, so the start time moves back by as much:
  // 1699990000 - 100 = 1699989900, the base in the next statement. Without that, the computed
  // times would lie in the future.
  db_.AnswerOnce(std::string(kUptime), row({"1699990000", std::to_string(kNow + 100)}));
  db_.Answer(std::string(kFirstRead), execs({}));
  Run(1);
  EXPECT_TRUE(Logged("[WARN] MySQL server time 100 seconds in the future"));
  EXPECT_EQ(db_.Count("1699989900 + timer_start"), 1);
}

TEST_F(Samples, WithSamplingOffTheReaderIdlesUntilTheSwitchTurnsOn) {
  disableSampling_ = true;
  db_.Answer(std::string(kFirstRead), execs({}));
  EXPECT_EQ(Run(3).size(), 0u);
  EXPECT_TRUE(db_.Statements().empty());
  // disableSampling_ stays true: the sample text switch alone is enough to start the reader.
  sampleTextOn_ = true;
  EXPECT_EQ(Run(1).size(), 1u);
  EXPECT_EQ(db_.Count(std::string(kUptime)), 1);
}

// Event is a sampled execution as the agent filter sees it.
class Event final : public filter::Event {
 public:
  explicit Event(std::string text) : text_(std::move(text)) {}
  std::string_view Action() const override { return "query"; }
  std::string_view Database() const override { return "shop"; }
  std::chrono::nanoseconds Duration() const override { return {}; }
  std::string_view Error() const override { return ""; }
  bool IsCursorOp() const override { return false; }
  std::string_view Origin() const override { return "10.0.0.7:5000"; }
  uint64_t QueryID() const override { return 42; }
  std::span<const digest::Tag> Tags() const override { return {}; }
  std::string_view Text() const override {
    // Counts the calls, so the test can show that the filter leaves the text of an unsampled
    // execution unread.
    ++reads;
    return text_;
  }
  bool TextIsEmpty() const override { return false; }
  std::chrono::system_clock::time_point Timestamp() const override { return {}; }
  std::string_view User() const override { return "app"; }
  uint32_t Warnings() const override { return 0; }
  mutable int reads = 0;

 private:
  std::string text_;
};

TEST(AgentQueryFilter, SendsTheTagsOfSampledExecutionsAndDropsTheAgentsOwn) {
  task::Chan<dbagent::QueryTag> tags(16);
  AgentQueryFilter f(digest::ProcessSettings(), &tags);
  const filter::Result sample(filter::Result::kSample);

  Event passing("select 1 /* app=cart */");
  EXPECT_EQ(f.Check(0, passing, filter::Result()), filter::Result());  // not sampled: untouched
  EXPECT_EQ(passing.reads, 0);
  EXPECT_EQ(f.Check(0, passing, sample), sample);
  std::vector<dbagent::QueryTag> sent;
  while (auto t = tags.TryRecv()) sent.push_back(*t);
  EXPECT_EQ(sent, (std::vector<dbagent::QueryTag>{
                      {42, "user", "app"}, {42, "db", "shop"}, {42, "origin", "10_0_0_7"}, {42, "app", "cart"}}));

  // The leading bmopts comment marks this statement as the agent's. The drop bit is added and the
  // sample bit is kept.
  Event own("/*bmopts=sampleexplain*/ SELECT * FROM t");
  EXPECT_EQ(f.Check(0, own, sample), sample.With(filter::Result::kDrop));

  AgentQueryFilter untagged(digest::ProcessSettings(), nullptr);  // query tags off: still drops the agent's own
  EXPECT_TRUE(untagged.Check(0, own, sample).Drop());
}

}  // namespace
}  // namespace mysqlagent::perfschema
