/*
 * Feeds engine-status texts to ParseInnodbStatus and compares the gauges, deadlock news,
 * foreign-key fields, returned error and log lines with literal expectations. The texts come two
 * ways: fixture loads whole ones from the corpus directory, and status wraps small section bodies
 * in a header and trailer. Expected deadlock messages are built through queryId, so they follow
 * the digest code and need no fixed hashes. DeadlockMemory carries state from one parse to the
 * next, so a case that expects news needs a fresh one and `first` passed as false.
 */
#include "bm-mysql-metrics/collectors/innodb_status_parser.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"

namespace mysqlagent::collectors {
namespace {

using Metrics = std::map<std::string, double>;

// fixture reads a text of the servers' corpus, by its path there ("mysql-8.0/engine-status-8.0.28").
std::string fixture(std::string_view path) {
  // Binary mode keeps the file's bytes as they are, line ends included, which matters for the
  // comparisons of whole strings. BM_SERVERS_CORPUS has to be the corpus directory as a string;
  // EveryLayoutOfTheCorpus walks the same directory.
  std::ifstream in(fmt::format("{}/{}.txt", BM_SERVERS_CORPUS, path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A path that cannot be opened gives an empty string, not an exception. ASSERT cannot be used in
  // a function that returns a value, so the caller goes on with the empty text after this failure
  // is recorded.
  EXPECT_FALSE(text.str().empty()) << path;
  return text.str();
}

// status wraps section texts ("TITLE\nbody...") in the monitor's header and trailer.
std::string status(std::initializer_list<std::string_view> sections) {
  // The text starts with a line feed, so the first "=" stands at index 1. The "another first line"
  // case relies on that when it replaces the byte at index 1 to spoil the header.
  std::string text =
      "\n=====================================\n2026-12-15 04:24:52 0x7f INNODB MONITOR OUTPUT\n"
      "=====================================\nPer second averages calculated from the last 9 seconds\n";
  for (std::string_view section : sections) {
    // A section must hold a line feed after its title. Without one the title would be the whole
    // string, and the substr for the body would start past the end and throw std::out_of_range.
    // For "LOG\nx" the title is "LOG", the rule is "---" and the body starts at offset 4.
    const std::string_view title = section.substr(0, section.find('\n'));
    const std::string dashes(title.size(), '-');
    // The format adds a line feed after the body, so a body that brings its own leaves an empty
    // line before the next section, and the parser has to take that. A body without one, as in the
    // foreign-key cases, comes back from the parse unchanged.
    text += fmt::format("{}\n{}\n{}\n{}\n", dashes, title, dashes, section.substr(title.size() + 1));
  }
  // With no sections the trailer follows the header directly. The "another first line" case uses
  // such a text, so that the changed header is the one thing the parser can object to.
  return text + "----------------------------\nEND OF INNODB MONITOR OUTPUT\n============================\n";
}

// expectSubset checks that every wanted key is present with its value.
void expectSubset(const InnodbStatus& got, const Metrics& want) {
  // Keys that `got` holds beyond `want` go unnoticed here, and an empty `want` checks nothing.
  // Tests that must rule out extra gauges therefore check the map's size or its emptiness as well.
  for (const auto& [key, value] : want) {
    auto it = got.metrics.find(key);
    // This has to stop before `it->second`, as the end iterator must not be dereferenced. ASSERT
    // returns from this helper, not from the test: the first missing key skips the keys after it,
    // while the caller's own checks still run.
    ASSERT_NE(it, got.metrics.end()) << key;
    EXPECT_DOUBLE_EQ(it->second, value) << key;
  }
}

// Uses the same ProcessSettings as the tests pass to the parser. With other settings the digest
// text, and so the ID, could differ from the one the parser reports.
uint64_t queryId(std::string_view statement) {
  return digest::QueryId(digest::mysql::Digest(digest::ProcessSettings(), statement).digest);
}

// The ID is padded to 16 hexadecimal digits, so an ID of 0xab ends up as "q.00000000000000ab". A
// width that differs from the parser's would fail only for IDs with leading zeros.
std::string queryMetric(uint64_t id) { return fmt::format("host.queries.q.{:016x}.time_us", id); }

// killed is the news of a deadlock whose rolled-back transaction ran `victim`, against a
// transaction that ran `other` (none when empty).
DeadlockNews killed(std::string_view victim, std::string_view other) {
  // The victim's ID appears in the message, as the news' digest and in its metric name. The other
  // query's ID goes into the message alone, so swapping the two arguments changes all three
  // fields.
  const uint64_t e = queryId(victim);
  std::string message =
      other.empty() ? fmt::format("Query {:016x} was killed due to a deadlock", e)
                    : fmt::format("Query {:016x} was killed due to a deadlock with query {:016x}", e, queryId(other));
  return {std::move(message), e, queryMetric(e)};
}

// Every engine-status text of the servers' corpus, read as a later reading would read it: all
// its gauges (the values below are read off each text's own lines), its deadlock news and its
// foreign-key error, and no section the parser could not read.
TEST(InnodbStatusParserTest, EveryLayoutOfTheCorpus) {
  // The defaulted members may be left off the end of a row. They are still compared: such a row
  // demands that the parse gives no deadlock news and empty foreign-key strings.
  struct Case {
    std::string_view path;
    std::map<uint64_t, uint64_t> idle;  // connection to idle seconds
    size_t gauges;                      // 28 + 2 with "pending chkp writes" + 2 with "queries inside"
    Metrics want;
    std::optional<DeadlockNews> deadlock{};
    std::string_view fkShort{}, fkStatement{};
  };
  // The wanted values can be checked against one another. In the 8.0.28 row the checkpoint
  // distance is 1914485931 - 1914452230 = 33701, and trx.count is 3 not started + 2 active = 5. In
  // the 5.7 row a prepared transaction joins in: 2 + 1 + 1 = 4. Times are in microseconds, so 33
  // seconds are 33e6, and the lock wait of 2503117 in the MariaDB 10.6 row is about 2.5 seconds.
  // The idle map's seconds come back the same way: 30 for connection 43 gives 30e6.
  const Case cases[] = {
      {"mysql-5.6/engine-status-lock-wait",
       {{9, 15}},
       32,
       {{"pending_normal_aio_reads", 3},
        {"pending_normal_aio_writes", 1},
        {"pending_ibuf_aio_reads", 0},
        {"pending_pool_flushes", 1},
        {"log_sequence", 1697294},
        {"last_checkpoint", 1696980},
        {"checkpoint_distance_bytes", 314},
        {"pending_log_writes", 0},
        {"pending_reads", 0},
        {"pending_singlepage_writes", 0},
        {"processing_queries", 0},
        {"open_views", 0},
        {"trx.state.notstarted.count", 1},
        {"trx.state.active.count", 2},
        {"trx.state.active.time_us", 21e6},
        {"trx.state.active.idle.count", 1},
        {"trx.state.active.idle.time_us", 15e6},
        {"trx.count", 3},
        {"trx.lock.count", 1},
        {"trx.lock.time_us", 6e6}},
       killed("DELETE FROM shop.stock WHERE item = 1", "UPDATE shop.stock SET qty = qty - 1 WHERE item = 2")},
      {"mysql-5.7/engine-status-deadlock-too-deep",
       {{14, 10}},
       32,
       {{"pending_normal_aio_reads", 3},
        {"pending_normal_aio_writes", 0},
        {"pending_sync_io", 0},
        {"log_sequence", 28544180},
        {"checkpoint_distance_bytes", 287},
        {"pending_checkpoint_writes", 0},
        {"trx.state.notstarted.count", 2},
        {"trx.state.prepared.count", 1},
        {"trx.state.prepared.time_us", 3e6},
        {"trx.state.active.count", 1},
        {"trx.state.active.time_us", 14e6},
        {"trx.state.active.idle.time_us", 10e6},
        {"trx.count", 4},
        {"trx.lock.count", 0}},
       killed("UPDATE shop.stock SET qty = qty - 1 WHERE item = 7", ""),
       "Foreign key constraint fails for table `shop`.`orders`",
       "INSERT INTO shop.orders (id, customer) VALUES (77, 901)"},
      {"mysql-8.0/engine-status-8.0.28",
       {{43, 30}},
       30,
       {{"pending_normal_aio_reads", 0},
        {"pending_log_io", 0},
        {"pending_log_flushes", 0},
        {"log_sequence", 1914485931},
        {"last_checkpoint", 1914452230},
        {"checkpoint_distance_bytes", 33701},
        {"pending_reads", 0},
        {"pending_flushlist_writes", 0},
        {"queued_queries", 0},
        {"open_views", 1},
        {"trx.state.notstarted.count", 3},
        {"trx.state.active.count", 2},
        {"trx.state.active.time_us", 33e6},
        {"trx.state.active.idle.count", 1},
        {"trx.state.active.idle.time_us", 30e6},
        {"trx.count", 5},
        {"trx.lock.count", 1},
        {"trx.lock.time_us", 7e6}},
       killed("UPDATE billing.accounts SET balance = balance + 10 WHERE id = 1",
              "UPDATE billing.accounts SET balance = balance - 10 WHERE id = 2")},
      {"mysql-8.0/engine-status-8.0.36",
       {},
       30,
       {{"pending_normal_aio_reads", 0},
        {"pending_normal_aio_writes", 3},
        {"pending_pool_flushes", 2},
        {"log_sequence", 7360349622},
        {"last_checkpoint", 7360285505},
        {"checkpoint_distance_bytes", 64117},
        {"open_views", 0},
        {"trx.state.notstarted.count", 2},
        {"trx.state.active.count", 1},
        {"trx.state.active.time_us", 4e6},
        {"trx.count", 3}},
       killed("UPDATE queue.jobs SET state = 'taken' WHERE id = 1",
              "SELECT * FROM queue.jobs WHERE id = 3 FOR UPDATE")},
      {"mysql-8.4/engine-status-8.4",
       {{21, 35}},
       30,
       {{"pending_normal_aio_reads", 0},
        {"pending_ibuf_aio_reads", 0},
        {"pending_pool_flushes", 0},
        {"log_sequence", 33619041},
        {"checkpoint_distance_bytes", 619},
        {"open_views", 2},
        {"trx.state.notstarted.count", 1},
        {"trx.state.active.count", 2},
        {"trx.state.active.time_us", 40e6},
        {"trx.state.active.idle.time_us", 35e6},
        {"trx.count", 3},
        {"trx.lock.count", 1},
        {"trx.lock.time_us", 12e6}},
       std::nullopt,
       "Foreign key constraint fails for table `app`.`line_items`",
       "DELETE FROM app.orders WHERE id = 10"},
      {"percona-8.0/engine-status-8.0.32",
       {{5090, 90}},
       30,
       {{"pending_normal_aio_writes", 0},
        {"pending_log_io", 0},
        {"pending_log_flushes", 0},
        {"log_sequence", 901237551290},
        {"last_checkpoint", 901101226431},
        {"checkpoint_distance_bytes", 136324859},
        {"pending_reads", 0},
        {"pending_singlepage_writes", 0},
        {"open_views", 3},
        {"trx.state.notstarted.count", 4},
        {"trx.state.active.count", 2},
        {"trx.state.active.time_us", 95e6},
        {"trx.state.active.idle.count", 1},
        {"trx.state.active.idle.time_us", 90e6},
        {"trx.count", 6}}},
      {"mariadb-10.4/engine-status-10.4",
       {{34, 12}},
       32,
       {{"pending_normal_aio_reads", 0},
        {"pending_sync_io", 0},
        {"log_sequence", 40817754},
        {"checkpoint_distance_bytes", 861},
        {"pending_log_writes", 0},
        {"pending_reads", 0},
        {"processing_queries", 0},
        {"open_views", 0},
        {"trx.state.notstarted.count", 1},
        {"trx.state.active.count", 2},
        {"trx.state.active.time_us", 18e6},
        {"trx.state.active.idle.time_us", 12e6},
        {"trx.count", 3},
        {"trx.lock.count", 1},
        {"trx.lock.time_us", 5e6}},
       killed("UPDATE cms.pages SET hits = hits + 1 WHERE id = 8",
              "UPDATE cms.pages SET hits = hits + 1 WHERE id = 4")},
      {"mariadb-10.6/engine-status-10.6",
       {{90, 6}},
       30,
       {{"pending_normal_aio_reads", 0},
        {"pending_log_flushes", 0},
        {"pending_pool_flushes", 1},
        {"log_sequence", 9011270461},
        {"checkpoint_distance_bytes", 280449},
        {"pending_checkpoint_writes", 0},
        {"pending_lru_writes", 0},
        {"pending_singlepage_writes", 0},
        {"open_views", 0},
        {"trx.state.notstarted.count", 1},
        {"trx.state.active.count", 2},
        {"trx.state.active.time_us", 7e6},
        {"trx.state.active.idle.time_us", 6e6},
        {"trx.count", 3},
        {"trx.lock.count", 1},
        {"trx.lock.time_us", 2503117}},
       killed("DELETE FROM shop.carts WHERE id = 13", "UPDATE shop.carts SET total = total + 5 WHERE id = 12")},
      {"mariadb-10.11/engine-status-idle",
       {},
       28,
       {{"pending_reads", 0},
        {"pending_flushlist_writes", 0},
        {"pending_pool_flushes", 0},
        {"log_sequence", 52274},
        {"last_checkpoint", 44760},
        {"checkpoint_distance_bytes", 52274 - 44760},
        {"open_views", 0},
        {"trx.count", 0}}},
      {"mariadb-10.11/engine-status-load",
       {},
       28,
       {{"log_sequence", 24177785},
        {"last_checkpoint", 21232398},
        {"open_views", 8},
        {"trx.state.active.count", 8},
        {"trx.count", 8},
        {"trx.state.active.time_us", 0},
        {"trx.lock.count", 0}}},
      {"mariadb-10.11/engine-status-long-transactions",
       {{29, 5}, {30, 0}},
       28,
       {{"trx.state.active.count", 2},
        {"trx.state.active.time_us", 9e6},
        {"trx.state.active.idle.count", 1},
        {"trx.state.active.idle.time_us", 5e6},
        {"trx.lock.count", 1},
        {"trx.lock.time_us", 8034864},
        {"log_sequence", 26489636}},
       killed("UPDATE cap.t SET v=v+1 WHERE id=1", "UPDATE cap.t SET v=v+1 WHERE id=2"),
       "Foreign key constraint fails for table `cap`.`child`",
       "INSERT INTO cap.child VALUES (1, 42)"},
      {"mariadb-10.11/engine-status-deadlock",
       {},
       28,
       {{"log_sequence", 26480767}, {"trx.count", 0}},
       killed("UPDATE cap.t SET v=v+1 WHERE id=1", "UPDATE cap.t SET v=v+1 WHERE id=2")},
      {"mariadb-10.11/engine-status-foreign-key",
       {},
       28,
       {{"log_sequence", 26481101}, {"last_checkpoint", 21232398}},
       killed("UPDATE cap.t SET v=v+1 WHERE id=1", "UPDATE cap.t SET v=v+1 WHERE id=2"),
       "Foreign key constraint fails for table `cap`.`child`",
       "INSERT INTO cap.child VALUES (1, 42)"},
      {"mariadb-11.4/engine-status-11.4",
       {{14, 20}},
       28,
       {{"pending_normal_aio_reads", 0},
        {"pending_pool_flushes", 0},
        {"log_sequence", 51288930},
        {"checkpoint_distance_bytes", 8816},
        {"pending_reads", 0},
        {"open_views", 1},
        {"trx.state.notstarted.count", 1},
        {"trx.state.active.count", 2},
        {"trx.state.active.time_us", 26e6},
        {"trx.state.active.idle.time_us", 20e6},
        {"trx.count", 3},
        {"trx.lock.count", 1},
        {"trx.lock.time_us", 3911022}},
       std::nullopt,
       "Foreign key constraint fails for table `crm`.`invoices`",
       "DELETE FROM crm.customers WHERE id = 3"},
  };
  // Collects the paths the table covers, for the directory walk at the end of the test. The two
  // checks complement each other: a row whose file is gone fails in fixture, and a file without a
  // row fails in the walk.
  std::set<std::string> listed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    listed.emplace(c.path);
    IdleConnections idle;
    // Connections are matched by the ID in the text's thread line, so these numbers have to be
    // those of the sessions in the fixture. A wrong ID would show as a missing idle gauge.
    for (const auto& [id, seconds] : c.idle) idle.Set(id, seconds);
    // A section the parser cannot read is logged as a warning and the parse still succeeds, so the
    // returned status alone would not reveal it. The capture has to exist before the parse, and a
    // new one for each row keeps the lines of different texts apart.
    testsupport::CapturedLog log(logging::kWarn);
    // A new memory for each row keeps the deadlock of one text from hiding that of the next:
    // several of the MariaDB 10.11 texts expect the same news, and a section with an already
    // remembered hash gives none.
    DeadlockMemory memory;
    InnodbStatus got;
    // ASSERT ends the whole test here, so after a failed parse neither the later rows nor the
    // check for unlisted files run. `first` is false because a first reading would leave
    // `deadlock` empty.
    ASSERT_TRUE(ParseInnodbStatus(digest::ProcessSettings(), fixture(c.path), false, memory, &idle, got));
    EXPECT_THAT(log.Lines(), testing::IsEmpty());
    expectSubset(got, c.want);
    // Catches gauges that the row does not name, which expectSubset lets through. A text with both
    // optional pairs gives 28 + 2 + 2 = 32, as for MySQL 5.6, one with a single pair gives 30, and
    // one with neither gives 28.
    EXPECT_EQ(got.metrics.size(), c.gauges);
    EXPECT_EQ(got.deadlock, c.deadlock);
    EXPECT_EQ(got.fkShort, c.fkShort);
    EXPECT_EQ(got.fkStatement, c.fkStatement);
  }
  // A text added to the corpus is read here too.
  for (const auto& flavour : std::filesystem::directory_iterator(BM_SERVERS_CORPUS)) {
    // The walk goes one level down, to the files directly inside each flavour's directory. Files
    // lying beside those directories are passed over, and a text in a deeper directory would not
    // be noticed.
    if (!flavour.is_directory()) continue;
    for (const auto& file : std::filesystem::directory_iterator(flavour.path())) {
      const std::string name = file.path().filename().string();
      // The flavour directories may hold texts of other kinds, so names are filtered by prefix and
      // extension. An engine-status text stored under another name pattern would escape this
      // check.
      if (!name.starts_with("engine-status-") || !name.ends_with(".txt")) continue;
      // stem drops the last extension alone, so "engine-status-8.0.28.txt" becomes
      // "engine-status-8.0.28" with its version intact. Together with the directory name that is
      // the form of Case::path.
      EXPECT_TRUE(listed.contains(flavour.path().filename().string() + "/" + file.path().stem().string())) << name;
    }
  }
}

// Reads with `first` true on purpose: the first reading holds back deadlock news, but the
// foreign-key fields must be filled all the same. The null `idle` shows that a parse works without
// the list of connections.
TEST(InnodbStatusParserTest, ForeignKeyErrorOfTheCapturedText) {
  DeadlockMemory memory;
  InnodbStatus got;
  ASSERT_TRUE(ParseInnodbStatus(digest::ProcessSettings(), fixture("mariadb-10.11/engine-status-foreign-key"), true,
                                memory, nullptr, got));
  EXPECT_EQ(got.fkShort, "Foreign key constraint fails for table `cap`.`child`");
  EXPECT_EQ(got.fkStatement, "INSERT INTO cap.child VALUES (1, 42)");
  EXPECT_TRUE(got.fkReportWithoutStatement);
  // The section's own line breaks have to survive in fkText, with the statement on its line
  // directly before the error message. The next check pins the end of the text: no line feed
  // follows the last body line.
  EXPECT_THAT(got.fkText, testing::HasSubstr("\nINSERT INTO cap.child VALUES (1, 42)\nForeign key constraint fails"));
  EXPECT_THAT(got.fkText, testing::EndsWith("asc infimum ;;"));
}

// Follows one deadlock through three parses. Two share a memory: the first remembers the section's
// hash without reporting it, the second finds the same hash and stays silent. The third has an
// empty memory and `first` false, the one combination here that gives news.
TEST(InnodbStatusParserTest, CapturedDeadlockIsNewsOnceAndNotAtTheFirstReading) {
  const std::string text = fixture("mariadb-10.11/engine-status-deadlock");
  DeadlockMemory memory;
  InnodbStatus got;
  ASSERT_TRUE(ParseInnodbStatus(digest::ProcessSettings(), text, true, memory, nullptr, got));
  EXPECT_FALSE(got.deadlock) << "present at start";
  ASSERT_TRUE(ParseInnodbStatus(digest::ProcessSettings(), text, false, memory, nullptr, got));
  EXPECT_FALSE(got.deadlock) << "seen before";

  // Without a new memory this parse would again count as seen before. `got` is reused from the
  // parses above, which is why their checks that `deadlock` is empty come before this point.
  DeadlockMemory fresh;
  ASSERT_TRUE(ParseInnodbStatus(digest::ProcessSettings(), text, false, fresh, nullptr, got));
  ASSERT_TRUE(got.deadlock);
  // Both sessions ran the same statement family; the server rolled back the first.
  const uint64_t q = queryId("UPDATE cap.t SET v=v+1 WHERE id=1");
  // Both placeholders take argument 0, since id=1 and id=2 differ in a literal only and share one
  // query ID. A query reported as deadlocked with itself is therefore a valid message and must not
  // be suppressed.
  EXPECT_EQ(*got.deadlock,
            (DeadlockNews{fmt::format("Query {0:016x} was killed due to a deadlock with query {0:016x}", q), q,
                          fmt::format("host.queries.q.{:016x}.time_us", q)}));
  // There are two entries although both statements have the same ID: the list has one for each
  // deadlocked statement and is not reduced to distinct IDs.
  ASSERT_EQ(got.digests.size(), 2u);
  EXPECT_EQ(got.digests[0].first, q);
  EXPECT_EQ(got.digests[0].second,
            digest::mysql::Digest(digest::ProcessSettings(), "UPDATE cap.t SET v=v+1 WHERE id=1").digest);
}

TEST(InnodbStatusParserTest, SectionsAndTheirEdges) {
  // A row checks one of three outcomes: wanted gauges with an empty `error`, a parse that succeeds
  // with no gauge at all, or a parse that fails with `error` as its message. In the last two
  // `want` is empty, and the loop then demands an empty metrics map.
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;  // empty: parses
    Metrics want;            // with none wanted, the text's only section fails: no gauge
  };
  // Worked values: the checkpoint "1 5" is 1 * 4294967296 + 5 = 4294967301, and the distance from
  // 12345 stays negative, not clamped to 0. The list [1, 0, 2, 0] sums to 3, while "3 [1, 0, 2,
  // 0]" is 3 and not 6. A label without a number reads as 0. 9223372036854775808 is one above the
  // signed 64-bit maximum and gives 0, yet the pool count after it is still read. Active
  // transactions of 12 and 3 seconds give a time of 12e6, not their sum.
  const Case cases[] = {
      {"bracketed per-thread lists and empty ibuf line",
       status({"FILE I/O\nI/O thread 0 state: waiting for i/o request (insert buffer thread)\n"
               "Pending normal aio reads: [0, 0, 0, 0] , aio writes: [0, 0, 0, 0] ,\n"
               " ibuf aio reads:, log i/o's:, sync i/o's:\nPending flushes (fsync) log: 0; buffer pool: 0\n"}),
       "",
       {{"pending_normal_aio_reads", 0},
        {"pending_normal_aio_writes", 0},
        {"pending_ibuf_aio_reads", 0},
        {"pending_log_io", 0},
        {"pending_sync_io", 0},
        {"pending_log_flushes", 0},
        {"pending_pool_flushes", 0}}},
      {"plain file counters",
       status({"FILE I/O\nI/O thread 0 state: waiting\nI/O thread 1 state: waiting\n"
               "Pending normal aio reads: 4, aio writes: 5,\nibuf aio reads: 1, log i/o's: 2, sync i/o's: 3\n"
               "Pending flushes (fsync) log: 6; buffer pool: 7\n"}),
       "",
       {{"pending_normal_aio_reads", 4},
        {"pending_normal_aio_writes", 5},
        {"pending_ibuf_aio_reads", 1},
        {"pending_log_io", 2},
        {"pending_sync_io", 3},
        {"pending_log_flushes", 6},
        {"pending_pool_flushes", 7}}},
      {"ibuf line without its sync part (MySQL 8.0)",
       status({"FILE I/O\nPending normal aio reads: [0, 0] , aio writes: [0, 0] ,\n ibuf aio reads:, log i/o's:\n"
               "Pending flushes (fsync) log: 0; buffer pool: 3\n"}),
       "",
       {{"pending_ibuf_aio_reads", 0}, {"pending_log_io", 0}, {"pending_sync_io", 0}, {"pending_pool_flushes", 3}}},
      {"ibuf line of the ibuf part alone",
       status({"FILE I/O\nPending normal aio reads: [0, 0] , aio writes: [0, 0] ,\n ibuf aio reads:\n"
               "Pending flushes (fsync) log: 1; buffer pool: 0\n"}),
       "",
       {{"pending_ibuf_aio_reads", 0}, {"pending_log_flushes", 1}}},
      {"numbers without the sync part",
       status({"FILE I/O\nibuf aio reads: 1, log i/o's: 2\nPending flushes (fsync) log: 0; buffer pool: 0\n"}),
       "",
       {{"pending_ibuf_aio_reads", 1}, {"pending_log_io", 2}, {"pending_sync_io", 0}}},
      {"ibuf line with another part", status({"FILE I/O\nibuf aio reads:, merges: 4\n"}), "", {}},
      {"per-thread lists alone are summed",
       status({"FILE I/O\nPending normal aio reads: [1, 0, 2, 0] , aio writes: [0, 4, 0, 0] ,\n"
               " ibuf aio reads:, log i/o's:, sync i/o's:\nPending flushes (fsync) log: 0; buffer pool: 0\n"}),
       "",
       {{"pending_normal_aio_reads", 3}, {"pending_normal_aio_writes", 4}}},
      {"a total before its per-thread list is the count",
       status({"FILE I/O\nPending normal aio reads: 3 [1, 0, 2, 0] , aio writes: 0 [0, 0, 0, 0] ,\n"
               " ibuf aio reads: 0, log i/o's: 0, sync i/o's: 0\nPending flushes (fsync) log: 0; buffer pool: 0\n"}),
       "",
       {{"pending_normal_aio_reads", 3}, {"pending_normal_aio_writes", 0}}},
      {"per-thread list of another text",
       status({"FILE I/O\nPending normal aio reads: [1, x] , aio writes: [0] ,\n"}),
       "",
       {}},
      {"pending flushes of the data files alone (MariaDB 10.8 on)",
       status({"FILE I/O\nPending flushes (fsync): 5\n"}),
       "",
       {{"pending_log_flushes", 0}, {"pending_pool_flushes", 5}}},
      {"file counter beyond the signed range",
       status({"FILE I/O\nPending flushes (fsync) log: 9223372036854775808; buffer pool: 2\n"}),
       "",
       {{"pending_log_flushes", 0}, {"pending_pool_flushes", 2}}},
      {"file section of thread lines only", status({"FILE I/O\nI/O thread 0 state: waiting\n"}), "", {}},
      {"one-number and two-number log positions",
       status(
           {"LOG\nLog sequence number 12345\nLast checkpoint at 1 5\n0 pending log flushes, 3 pending chkp writes\n"}),
       "",
       {{"log_sequence", 12345},
        {"last_checkpoint", 4294967301},
        {"checkpoint_distance_bytes", 12345.0 - 4294967301},
        {"pending_log_writes", 0},
        {"pending_checkpoint_writes", 3}}},
      {"log i/o line ends the log section early",
       status({"LOG\nLog sequence number 7\n10 log i/o's done, 0.00 log i/o's/second\n"}),
       "",
       {{"log_sequence", 7}}},
      {"log without checkpoint", status({"LOG\nLog sequence number 7\n"}), "", {}},
      {"negative log position", status({"LOG\nLog sequence number -7\nLast checkpoint at 1\n"}), "", {}},
      {"pending writes without single page",
       status(
           {"BUFFER POOL AND MEMORY\nBuffer pool size 2028\nPending reads 2\nPending writes: LRU 0, flush list 3\n"}),
       "",
       {{"pending_reads", 2},
        {"pending_lru_writes", 0},
        {"pending_flushlist_writes", 3},
        {"pending_singlepage_writes", 0}}},
      {"pending writes with single page",
       status({"BUFFER POOL AND MEMORY\nPending reads 0\nPending writes: LRU 1, flush list 3, single page 2\n"}),
       "",
       {{"pending_lru_writes", 1}, {"pending_flushlist_writes", 3}, {"pending_singlepage_writes", 2}}},
      {"only the first section of a title counts",
       status({"BUFFER POOL AND MEMORY\nPending reads 1\nPending writes: LRU 0, flush list 0\n",
               "BUFFER POOL AND MEMORY\nPending reads x\n"}),
       "",
       {{"pending_reads", 1}}},
      {"buffer pool without pending reads", status({"BUFFER POOL AND MEMORY\nBuffer pool size 2028\n"}), "", {}},
      {"negative pending reads",
       status({"BUFFER POOL AND MEMORY\nPending reads -1\nPending writes: LRU 0, flush list 0\n"}),
       "",
       {}},
      {"queries inside and read views",
       status({"ROW OPERATIONS\n2 queries inside InnoDB, 3 queries in queue\n4 read views open inside InnoDB\n"}),
       "",
       {{"processing_queries", 2}, {"queued_queries", 3}, {"open_views", 4}}},
      {"row line without a number is ignored", status({"ROW OPERATIONS\nstate: sleeping\n"}), "", {}},
      {"row line with a number but another text", status({"ROW OPERATIONS\n4 views\n"}), "", {}},
      {"transaction states",
       status({"TRANSACTIONS\nTrx id counter 2077\n---TRANSACTION 421, not started\n"
               "---TRANSACTION 5, ACTIVE 12 sec\nMySQL thread id 7, OS thread handle 1, query id 9 localhost bm\n"
               "---TRANSACTION 6, ACTIVE 3 sec\nMySQL thread id 8, OS thread handle 1, query id 9 localhost bm\n"
               "---TRANSACTION (0x7f00), ACTIVE (PREPARED) 2.5 sec\n---TRANSACTION 9, COMMITTED IN MEMORY\n"
               "---TRANSACTION 10, forced rollback\n---TRANSACTION 11, something new\n"
               "------- TRX HAS BEEN WAITING 4 SEC FOR THIS LOCK TO BE GRANTED:\n"}),
       "",
       {{"trx.state.notstarted.count", 1},
        {"trx.state.active.count", 2},
        {"trx.state.active.time_us", 12e6},
        {"trx.state.active.idle.count", 1},
        {"trx.state.active.idle.time_us", 10e6},
        {"trx.state.prepared.count", 1},
        {"trx.state.prepared.time_us", 2.5e6},
        {"trx.state.committed.count", 1},
        {"trx.state.rollback.count", 1},
        {"trx.state.other.count", 1},
        {"trx.count", 7},
        {"trx.lock.count", 1},
        {"trx.lock.time_us", 4e6}}},
      {"transaction line without an id", status({"TRANSACTIONS\n---TRANSACTION x, ACTIVE 1 sec\n"}), "", {}},
      {"unknown sections are skipped",
       status({"SEMAPHORES\n\x01\xff garbage %d\n", "ROW OPERATIONS\n1 read views open inside InnoDB\n"}),
       "",
       {{"open_views", 1}}},
      {"no trailer",
       status({"LOG\nLog sequence number 1\nLast checkpoint at 1\n"}).substr(0, 200),
       kInnodbStatusEnded,
       {}},
      {"captured text cut short", fixture("mariadb-10.11/engine-status-load").substr(0, 2000), kInnodbStatusEnded, {}},
      {"text cut one byte short of the server's limit",
       [] {
         // The inserted run is as long as the limit itself, so the trailer is certain to lie
         // beyond the cut. Changing its first byte to a line feed makes the rest a line of dashes
         // in front of the FILE I/O heading.
         std::string text = fixture("mysql-8.0/engine-status-8.0.28");
         text.insert(text.find("--------\nFILE I/O"), std::string(kInnodbStatusOutputLimit, '-').replace(0, 1, "\n"));
         // The result is 1048574 bytes long, one less than the limit. The parser then cannot put
         // the missing trailer down to the server's cut and must return kInnodbStatusEnded, unlike
         // the texts in TextCutAtTheServersLimitGivesItsCompleteSections.
         return text.substr(0, kInnodbStatusOutputLimit - 1);
       }(),
       kInnodbStatusEnded,
       {}},
      {"another first line", std::string(status({})).replace(1, 1, "-"), kInnodbStatusUnparsable, {}},
  };
  IdleConnections idle;
  // In the "transaction states" row thread 7 has been active for 12 seconds, so its 10 idle
  // seconds fit and count.
  idle.Set(7, 10);
  idle.Set(8, 5);  // idle longer than its transaction has been active: not counted
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeadlockMemory memory;
    InnodbStatus got;
    // Memory and result are new for each row, so no gauge of an earlier text can satisfy or spoil
    // a later check.
    base::Status parsed = ParseInnodbStatus(digest::ProcessSettings(), c.text, false, memory, &idle, got);
    if (c.error.empty()) {
      // Stops the test before the gauge checks, and prints the parser's message. The other branch
      // likewise asserts the failure first, because error() is meaningful only for a failed
      // status.
      ASSERT_TRUE(parsed) << parsed.error().Message();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Message(), c.error);
    }
    expectSubset(got, c.want);
    // expectSubset passes trivially for an empty `want`, so the absence of gauges has to be
    // checked here. This also covers the failing texts: a returned error comes with no partial
    // gauges.
    if (c.want.empty()) {
      EXPECT_THAT(got.metrics, testing::IsEmpty());
    }
  }
}

// Places the broken section between two good ones, so that both the gauges read before it and
// those read after it are shown to survive.
TEST(InnodbStatusParserTest, FailedSectionCostsItsOwnGaugesOnly) {
  testsupport::CapturedLog log(logging::kWarn);
  DeadlockMemory memory;
  InnodbStatus got;
  // The log section reads its sequence number before its checkpoint line fails.
  ASSERT_TRUE(ParseInnodbStatus(
      digest::ProcessSettings(),
      status({"ROW OPERATIONS\n1 read views open inside InnoDB\n", "LOG\nLog sequence number 7\nLast checkpoint at x\n",
              "BUFFER POOL AND MEMORY\nPending reads 2\nPending writes: LRU 0, flush list 0\n"}),
      false, memory, nullptr, got));
  expectSubset(got, {{"open_views", 1}, {"pending_reads", 2}});
  // A section's gauges count together or not at all. If the 7 read from the first line stayed, the
  // sample would hold a log position without its checkpoint and distance.
  EXPECT_FALSE(got.metrics.contains("log_sequence"));
  // ElementsAre demands a single warning, so neither good section may log one. StartsWith leaves
  // the reason after the section's title open, and the wording there may change without breaking
  // the test.
  EXPECT_THAT(log.Lines(), testing::ElementsAre(testing::StartsWith("[WARN] error parsing SHOW ENGINE INNODB STATUS "
                                                                    "section LOG")));
}

// A text the server cut at its output limit: what lies before the cut section is read, with one
// debug line; the cut section (its gauges, and those of the sections after it) is not.
TEST(InnodbStatusParserTest, TextCutAtTheServersLimitGivesItsCompleteSections) {
  // The filler goes in before the first transaction, so the cut falls in the TRANSACTIONS section.
  // An entry takes 92 bytes, so the loop adds about 11,400 of them to pass the limit.
  std::string text = fixture("mysql-8.0/engine-status-8.0.28");
  std::string transactions;
  for (int i = 0; transactions.size() < kInnodbStatusOutputLimit; ++i) {
    transactions += fmt::format("---TRANSACTION {}, not started\n0 lock struct(s), heap size 1128, 0 row lock(s)\n",
                                421568497872000 + i);
  }
  text.insert(text.find("---TRANSACTION"), transactions);
  // Shortens the text to exactly 1048575 bytes, the smallest length at which a missing trailer is
  // taken for the server's cut. One byte less would be an error.
  text.resize(kInnodbStatusOutputLimit);
  // Built without a level, unlike the captures at kWarn, since the line expected here is a debug
  // line.
  testsupport::CapturedLog log;
  DeadlockMemory memory;
  InnodbStatus got;
  ASSERT_TRUE(ParseInnodbStatus(digest::ProcessSettings(), text, false, memory, nullptr, got));
  // Thousands of complete transaction entries lie before the cut, but an incomplete section must
  // give no counts: a partial trx.count would look like a real reading. The deadlock section is
  // complete and still gives its news.
  EXPECT_THAT(got.metrics, testing::IsEmpty()) << "every gauge section is after the cut";
  EXPECT_EQ(got.deadlock, killed("UPDATE billing.accounts SET balance = balance + 10 WHERE id = 1",
                                 "UPDATE billing.accounts SET balance = balance - 10 WHERE id = 2"));
  EXPECT_THAT(log.Lines(), testing::ElementsAre("[DEBUG] SHOW ENGINE INNODB STATUS was cut by the server at 1048575 "
                                                "bytes: section \"TRANSACTIONS\" on are not read"));

  // Cut in the buffer pool section: FILE I/O and LOG before it are complete.
  text = fixture("mysql-8.0/engine-status-8.0.28");
  // The long line of "x" stands inside the buffer pool section and reaches past the cut, so that
  // section is the incomplete one this time.
  text.insert(text.find("Pages made young 12"), std::string(kInnodbStatusOutputLimit, 'x') + "\n");
  // At 1048675 bytes the text is 100 longer than the limit, which shows that the parser treats a
  // longer text without a trailer as cut too, not just one of the exact length.
  text.resize(kInnodbStatusOutputLimit + 100);
  ASSERT_TRUE(ParseInnodbStatus(digest::ProcessSettings(), text, false, memory, nullptr, got));
  // The transactions are whole in this text, so trx.count is back at 5. The memory is that of the
  // first parse and already holds this deadlock, so `deadlock` is left out of the checks.
  expectSubset(got, {{"log_sequence", 1914485931}, {"pending_normal_aio_reads", 0}, {"trx.count", 5}});
  EXPECT_FALSE(got.metrics.contains("pending_reads"));
}

TEST(InnodbStatusParserTest, ForeignKeyMessages) {
  struct Case {
    std::string_view body;
    std::string_view shortMessage, statement;
    bool reportWithoutStatement;
  };
  // The statement runs from the line after the thread line to the line that starts the error
  // message, keeping its inner line feeds; if the message follows at once it is empty. The short
  // message is one line: it loses a final colon but keeps a final full stop. Text that is not
  // recognised leaves both empty. The "Cannot drop" and "Cannot truncate" rows are the ones that
  // must not be reported without a statement. The last row shows that bytes which are not valid
  // UTF-8 come through unchanged.
  const Case cases[] = {
      {"2026-12-15 0x7f Transaction:\nMySQL thread id 4, query id 1 localhost bm\nDELETE FROM p\nWHERE id = 1\n"
       "Foreign key constraint fails for table `a`.`c`:\n,\nCONSTRAINT ...",
       "Foreign key constraint fails for table `a`.`c`", "DELETE FROM p\nWHERE id = 1", true},
      {"2026-12-15 0x7f Error in foreign key constraint creation for table `a`.`c`.\nA foreign key ...",
       "Error in foreign key constraint creation for table `a`.`c`.", "", true},
      {"MySQL thread id 4\nForeign key constraint fails for table `a`.`c`:",
       "Foreign key constraint fails for table `a`.`c`", "", true},
      {"2026-12-15 0x7f Cannot drop table `a`.`p`\nbecause it is referenced by `a`.`c`", "Cannot drop table `a`.`p`",
       "", false},
      {"something else entirely", "", "", true},
      {"MariaDB thread id 4\nINSERT INTO c VALUES ('\x01\xfe\xff')\nCannot truncate table `a`.`c`",
       "Cannot truncate table `a`.`c`", "INSERT INTO c VALUES ('\x01\xfe\xff')", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    DeadlockMemory memory;
    InnodbStatus got;
    ASSERT_TRUE(ParseInnodbStatus(digest::ProcessSettings(),
                                  status({"LATEST FOREIGN KEY ERROR\n" + std::string(c.body)}), false, memory, nullptr,
                                  got));
    // The full text is kept even where no message or statement was found in it, as in the
    // "something else entirely" row.
    EXPECT_EQ(got.fkText, c.body);
    EXPECT_EQ(got.fkShort, c.shortMessage);
    EXPECT_EQ(got.fkStatement, c.statement);
    EXPECT_EQ(got.fkReportWithoutStatement, c.reportWithoutStatement);
  }
}

TEST(InnodbStatusParserTest, DeadlockMessages) {
  // MySQL's layout: the statement ends at the next "*** (" line.
  auto transaction = [](int n, std::string_view statement) {
    // The number is used in both headings and again in the transaction and thread IDs, so
    // transaction 2 has ID 12. An empty statement still leaves its line, empty, between the thread
    // line and the next heading.
    return fmt::format(
        "*** ({0}) TRANSACTION:\nTRANSACTION 1{0}, ACTIVE 1 sec starting index read\n"
        "MySQL thread id 1{0}, OS thread handle 1, query id 1 localhost bm updating\n{1}\n"
        "*** ({0}) WAITING FOR THIS LOCK TO BE GRANTED:\nRECORD LOCKS space id 5\n",
        n, statement);
  };
  // The two statements differ in kind, so their IDs differ too. Two updates of one shape would
  // share an ID and could not show which transaction the parser took for the victim.
  const std::string update = "UPDATE t SET v = 1 WHERE id = 2", remove = "DELETE FROM t WHERE id = 3";
  const uint64_t u = queryId(update), d = queryId(remove);
  const std::string metricU = fmt::format("host.queries.q.{:016x}.time_us", u);
  struct Case {
    std::string_view name;
    std::string body;
    std::optional<DeadlockNews> want;  // none: the section fails
  };
  // The server's search went too deep: it rolls back the one transaction it shows.
  auto tooDeep = [](std::string_view statement) {
    // This layout has neither numbers on its headings nor a closing "WE ROLL BACK" line. The
    // sentence about the deep search is what names the shown transaction as the victim; the last
    // row of the table has the same kind of heading without that sentence and fails.
    return fmt::format(
        "2026-12-15 0x7f00TOO DEEP OR LONG SEARCH IN THE LOCK TABLE WAITS-FOR GRAPH, WE WILL ROLL BACK "
        "FOLLOWING TRANSACTION \n\n*** TRANSACTION:\nTRANSACTION 9017, ACTIVE 2 sec starting index read\n"
        "MySQL thread id 12, OS thread handle 1, query id 377 localhost app updating\n{}\n"
        "*** WAITING FOR THIS LOCK TO BE GRANTED:\nRECORD LOCKS space id 24\n",
        statement);
  };
  // A statement made up of a comment has no usable digest and counts as unknown. If the victim is
  // unknown, digest and metric stay at their defaults even when the other query is known. With no
  // victim named, two different IDs are put in ascending order, so the message does not depend on
  // which transaction came first. Two equal IDs settle the question, since the killed query is the
  // same either way, and the news then carries its ID and metric.
  const Case cases[] = {
      {"victim and other known", transaction(1, update) + transaction(2, remove) + "*** WE ROLL BACK TRANSACTION (1)",
       DeadlockNews{fmt::format("Query {:016x} was killed due to a deadlock with query {:016x}", u, d), u, metricU}},
      {"victim known only", transaction(1, update) + transaction(2, "-- nothing") + "*** WE ROLL BACK TRANSACTION (1)",
       DeadlockNews{fmt::format("Query {:016x} was killed due to a deadlock", u), u, metricU}},
      {"other known only", transaction(1, "/* */") + transaction(2, update) + "*** WE ROLL BACK TRANSACTION (1)",
       DeadlockNews{fmt::format("An unknown query was killed due to a deadlock with query {:016x}", u)}},
      {"no statement known", transaction(1, "") + transaction(2, "") + "*** WE ROLL BACK TRANSACTION (2)",
       DeadlockNews{"Deadlock involving unknown queries"}},
      {"no victim, two queries", transaction(1, update) + transaction(2, remove),
       DeadlockNews{fmt::format("Queries {:016x} and {:016x} deadlocked; unknown which was killed", std::min(u, d),
                                std::max(u, d))}},
      {"no victim, one query", transaction(1, update) + transaction(2, update),
       DeadlockNews{fmt::format("Query {0:016x} was killed due to a deadlock with query {0:016x}", u), u, metricU}},
      {"victim not among the transactions",
       transaction(1, update) + transaction(2, remove) + "*** WE ROLL BACK TRANSACTION (3)", std::nullopt},
      {"one transaction only", transaction(1, update) + "*** WE ROLL BACK TRANSACTION (1)", std::nullopt},
      {"no transaction header", "2026-12-15 0x7f\nsomething", std::nullopt},
      {"search too deep", tooDeep(update),
       DeadlockNews{fmt::format("Query {:016x} was killed due to a deadlock", u), u, metricU}},
      {"search too deep, statement unknown", tooDeep("-- nothing"), DeadlockNews{"Deadlock involving unknown queries"}},
      {"unnumbered transaction without the too-deep line",
       "*** TRANSACTION:\nTRANSACTION 9017, ACTIVE 2 sec\nMySQL thread id 12\n" + update + "\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeadlockMemory memory;
    InnodbStatus got;
    base::Status parsed = ParseInnodbStatus(digest::ProcessSettings(), status({"LATEST DETECTED DEADLOCK\n" + c.body}),
                                            false, memory, nullptr, got);
    // The hash has to be stored even for the rows whose section fails. Otherwise the same
    // unreadable section, which the server goes on showing, would be analysed and logged again at
    // the next reading.
    EXPECT_NE(memory.lastHash, 0u) << "remembered before the analysis";
    ASSERT_TRUE(parsed) << "a deadlock section costs its event only";
    // For the failing rows `want` is empty, so this demands that no partly filled news is left
    // behind by an analysis that gave up.
    EXPECT_EQ(got.deadlock, c.want);
  }
}

}  // namespace
}  // namespace mysqlagent::collectors
