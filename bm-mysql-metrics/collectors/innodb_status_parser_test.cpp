/*
 * Runs ParseInnodbStatus over two kinds of input: captured texts loaded from files, and small
 * texts built by wrapping hand-written sections in the monitor's header and trailer. Tables of
 * cases feed the parser and compare metrics as a subset, so a case names just the values it is
 * about, while foreign-key and deadlock results are compared whole. The deadlock memory decides
 * what counts as news, so the tables start with an empty one per case and a single test carries it
 * from parse to parse. Expected query IDs are computed through the digest library instead of being
 * written down. The build has to define BM_INNODB_STATUS_TESTDATA as a string literal naming the
 * fixtures' directory.
 */
#include "bm-mysql-metrics/collectors/innodb_status_parser.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"

namespace mysqlagent::collectors {
namespace {

using Metrics = std::map<std::string, double>;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
// string, so the emptiness check also reports a missing fixture. The check is an EXPECT because
// the ASSERT macros return without a value and would not compile in a function that returns a
// string.
std::string fixture(std::string_view name) {
  std::ifstream in(fmt::format("{}/{}.txt", BM_INNODB_STATUS_TESTDATA, name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_FALSE(text.str().empty()) << name;
  return text.str();
}

// status wraps section texts ("TITLE\nbody...") in the monitor's header and trailer.
std::string status(std::initializer_list<std::string_view> sections) {
  // The text opens with a line feed, so the first '=' stands at index 1. The case "another first
  // line" relies on this when it replaces that one character with a dash.
  std::string text = "\n=====================================\n2026-12-15 04:24:52 0x7f INNODB MONITOR OUTPUT\n"
                     "=====================================\nPer second averages calculated from the last 9 seconds\n";
  for (std::string_view section : sections) {
    // A section needs a line feed after its title, even if its body is empty: without one the
    // title takes the whole text and the substr below throws, since it starts one past the end.
    // For "LOG\nLog sequence number 7\n" the title is "LOG", the rules above and below it are
    // three dashes, and the body starts at index 4.
    const std::string_view title = section.substr(0, section.find('\n'));
    const std::string dashes(title.size(), '-');
    text += fmt::format("{}\n{}\n{}\n{}\n", dashes, title, dashes, section.substr(title.size() + 1));
  }
  return text + "----------------------------\nEND OF INNODB MONITOR OUTPUT\n============================\n";
}

// expectSubset checks that every wanted key is present with its value.
void expectSubset(const InnodbStatus& got, const Metrics& want) {
  // Keys the parser produced beyond the wanted ones go unnoticed, and an empty map checks nothing.
  // A missing key makes the ASSERT return from this helper alone; the calling test goes on with
  // its next statement.
  for (const auto& [key, value] : want) {
    auto it = got.metrics.find(key);
    ASSERT_NE(it, got.metrics.end()) << key;
    EXPECT_DOUBLE_EQ(it->second, value) << key;
  }
}

// Goes the way of statement, digest text, query ID, so statements that differ just in their
// literals can share an ID. Expected values stay right if the digest rules change, but an error in
// the digest library itself would not show here.
uint64_t queryId(std::string_view statement) { return digest::QueryId(digest::mysql::Digest(statement).digest); }

// The values below are read off the fixtures' own lines.
TEST(InnodbStatusParserTest, CapturedTextsGiveTheirValues) {
  struct Case {
    std::string_view fixture;
    std::map<uint64_t, uint64_t> idle;  // connection to idle seconds
    Metrics want;
  };
  // In "long_transactions" connection 29 has been idle for 5 seconds and 30 for 0; of the two
  // active transactions one is expected as idle, with 5 s given as 5e6 microseconds. The
  // checkpoint distance is the log sequence less the last checkpoint, 52274 - 44760 = 7514 in
  // "idle".
  const Case cases[] = {
      {"idle",
       {},
       {{"pending_reads", 0},
        {"pending_flushlist_writes", 0},
        {"pending_pool_flushes", 0},
        {"log_sequence", 52274},
        {"last_checkpoint", 44760},
        {"checkpoint_distance_bytes", 52274 - 44760},
        {"open_views", 0},
        {"trx.count", 0}}},
      {"load",
       {},
       {{"log_sequence", 24177785},
        {"last_checkpoint", 21232398},
        {"open_views", 8},
        {"trx.state.active.count", 8},
        {"trx.count", 8},
        {"trx.state.active.time_us", 0},
        {"trx.lock.count", 0}}},
      {"long_transactions",
       {{29, 5}, {30, 0}},
       {{"trx.state.active.count", 2},
        {"trx.state.active.time_us", 9e6},
        {"trx.state.active.idle.count", 1},
        {"trx.state.active.idle.time_us", 5e6},
        {"trx.lock.count", 1},
        {"trx.lock.time_us", 8034864},
        {"log_sequence", 26489636}}},
      {"deadlock", {}, {{"log_sequence", 26480767}, {"trx.count", 0}}},
      {"foreign_key", {}, {{"log_sequence", 26481101}, {"last_checkpoint", 21232398}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    // Built anew for each case, so that connection IDs from one fixture cannot mark transactions
    // of the next as idle.
    IdleConnections idle;
    for (const auto& [id, seconds] : c.idle) idle.Set(id, seconds);
    DeadlockMemory memory;
    InnodbStatus got;
    // Passing true for the first reading is what lets the check for no deadlock below hold for the
    // "deadlock" fixture too. A failure here ends the whole test, so later fixtures are not tried.
    ASSERT_TRUE(ParseInnodbStatus(fixture(c.fixture), true, memory, &idle, got));
    expectSubset(got, c.want);
    // Four buffer-pool, seven file, three log, one row and thirteen transaction gauges.
    EXPECT_EQ(got.metrics.size(), 28u);
    EXPECT_FALSE(got.deadlock);
  }
}

// The short message is expected without the colon that ends such a line in the server's text. The
// statement is the text between the thread line and the message, and the joined body ends at its
// last line with no line feed after it.
TEST(InnodbStatusParserTest, ForeignKeyErrorOfTheCapturedText) {
  DeadlockMemory memory;
  InnodbStatus got;
  ASSERT_TRUE(ParseInnodbStatus(fixture("foreign_key"), true, memory, nullptr, got));
  EXPECT_EQ(got.fkShort, "Foreign key constraint fails for table `cap`.`child`");
  EXPECT_EQ(got.fkStatement, "INSERT INTO cap.child VALUES (1, 42)");
  EXPECT_TRUE(got.fkReportWithoutStatement);
  EXPECT_THAT(got.fkText, testing::HasSubstr("\nINSERT INTO cap.child VALUES (1, 42)\nForeign key constraint fails"));
  EXPECT_THAT(got.fkText, testing::EndsWith("asc infimum ;;"));
}

TEST(InnodbStatusParserTest, CapturedDeadlockIsNewsOnceAndNotAtTheFirstReading) {
  const std::string text = fixture("deadlock");
  DeadlockMemory memory;
  InnodbStatus got;
  // The order of the parses matters: this first reading stores the section's hash without
  // reporting it, and the next one, though no longer the first, finds the same hash and stays
  // silent.
  ASSERT_TRUE(ParseInnodbStatus(text, true, memory, nullptr, got));
  EXPECT_FALSE(got.deadlock) << "present at start";
  ASSERT_TRUE(ParseInnodbStatus(text, false, memory, nullptr, got));
  EXPECT_FALSE(got.deadlock) << "seen before";

  // With an empty memory the same text becomes news, which shows that the silence above came from
  // the remembered hash and not from the text.
  DeadlockMemory fresh;
  ASSERT_TRUE(ParseInnodbStatus(text, false, fresh, nullptr, got));
  // Has to be an ASSERT, since the comparison below dereferences the optional, which is undefined
  // when it is empty.
  ASSERT_TRUE(got.deadlock);
  // Both sessions ran the same statement family; the server rolled back the first.
  const uint64_t q = queryId("UPDATE cap.t SET v=v+1 WHERE id=1");
  EXPECT_EQ(*got.deadlock, (DeadlockNews{fmt::format("Query {0:016x} was killed due to a deadlock with query {0:016x}", q),
                                         q, fmt::format("host.queries.q.{:016x}.time_us", q)}));
  // The result object has been through three parses by now, so exactly two entries also means that
  // the earlier readings left none behind. Both sessions ran the same statement family, yet there
  // is one entry per statement: equal digests are not merged.
  ASSERT_EQ(got.digests.size(), 2u);
  EXPECT_EQ(got.digests[0].first, q);
  EXPECT_EQ(got.digests[0].second, digest::mysql::Digest("UPDATE cap.t SET v=v+1 WHERE id=1").digest);
}

TEST(InnodbStatusParserTest, SectionsAndTheirEdges) {
  struct Case {
    std::string_view name;
    // An owning string, because status() returns a temporary that a view would outlive.
    std::string text;
    std::string_view error;  // empty: parses
    // Checked for failing cases as well; an empty map there says nothing about what the parser
    // left in the metrics.
    Metrics want;
  };
  // Some values need working out. "Last checkpoint at 1 5" is a high and a low 32-bit half: 1 *
  // 4294967296 + 5 = 4294967301, which makes the distance from 12345 negative. The file counter
  // 9223372036854775808 is one above the largest signed 64-bit value and reads as 0 without
  // failing the section. The transaction case has seven "---TRANSACTION" lines, hence a count of
  // 7, and its active time is the longest one, 12 s, not the sum of 12 and 3.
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
      {"file counter beyond the signed range",
       status({"FILE I/O\nPending flushes (fsync) log: 9223372036854775808; buffer pool: 2\n"}),
       "",
       {{"pending_log_flushes", 0}, {"pending_pool_flushes", 2}}},
      {"file section of thread lines only", status({"FILE I/O\nI/O thread 0 state: waiting\n"}), kInnodbStatusEnded, {}},
      {"one-number and two-number log positions",
       status({"LOG\nLog sequence number 12345\nLast checkpoint at 1 5\n0 pending log flushes, 3 pending chkp writes\n"}),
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
      {"log without checkpoint", status({"LOG\nLog sequence number 7\n"}), kInnodbStatusUnparsable, {}},
      {"negative log position", status({"LOG\nLog sequence number -7\nLast checkpoint at 1\n"}),
       kInnodbStatusUnparsable, {}},
      {"pending writes without single page",
       status({"BUFFER POOL AND MEMORY\nBuffer pool size 2028\nPending reads 2\nPending writes: LRU 0, flush list 3\n"}),
       "",
       {{"pending_reads", 2}, {"pending_lru_writes", 0}, {"pending_flushlist_writes", 3}, {"pending_singlepage_writes", 0}}},
      {"pending writes with single page",
       status({"BUFFER POOL AND MEMORY\nPending reads 0\nPending writes: LRU 1, flush list 3, single page 2\n"}),
       "",
       {{"pending_lru_writes", 1}, {"pending_flushlist_writes", 3}, {"pending_singlepage_writes", 2}}},
      {"only the first section of a title counts",
       status({"BUFFER POOL AND MEMORY\nPending reads 1\nPending writes: LRU 0, flush list 0\n",
               "BUFFER POOL AND MEMORY\nPending reads x\n"}),
       "",
       {{"pending_reads", 1}}},
      {"buffer pool without pending reads", status({"BUFFER POOL AND MEMORY\nBuffer pool size 2028\n"}),
       kInnodbStatusEnded, {}},
      {"negative pending reads",
       status({"BUFFER POOL AND MEMORY\nPending reads -1\nPending writes: LRU 0, flush list 0\n"}),
       kInnodbStatusUnparsable, {}},
      {"queries inside and read views",
       status({"ROW OPERATIONS\n2 queries inside InnoDB, 3 queries in queue\n4 read views open inside InnoDB\n"}),
       "",
       {{"processing_queries", 2}, {"queued_queries", 3}, {"open_views", 4}}},
      {"row line without a number is ignored", status({"ROW OPERATIONS\nstate: sleeping\n"}), "", {}},
      {"row line with a number but another text", status({"ROW OPERATIONS\n4 views\n"}), kInnodbStatusUnparsable, {}},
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
      {"transaction line without an id", status({"TRANSACTIONS\n---TRANSACTION x, ACTIVE 1 sec\n"}),
       kInnodbStatusUnparsable, {}},
      {"unknown sections are skipped", status({"SEMAPHORES\n\x01\xff garbage %d\n", "ROW OPERATIONS\n1 read views open inside InnoDB\n"}),
       "", {{"open_views", 1}}},
      {"no trailer", status({"LOG\nLog sequence number 1\nLast checkpoint at 1\n"}).substr(0, 200), kInnodbStatusEnded, {}},
      {"captured text cut short", fixture("load").substr(0, 2000), kInnodbStatusEnded, {}},
      {"another first line", std::string(status({})).replace(1, 1, "-"), kInnodbStatusUnparsable, {}},
  };
  // Used by all cases, but it matters for the transaction case alone. Thread 7 has been idle for
  // 10 s within a transaction active for 12 s, so it counts, with 10e6 microseconds.
  IdleConnections idle;
  idle.Set(7, 10);
  idle.Set(8, 5);  // idle longer than its transaction has been active: not counted
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeadlockMemory memory;
    InnodbStatus got;
    // Not marked as a first reading, and read with a new memory per case, so no case depends on
    // the ones before it.
    base::Status parsed = ParseInnodbStatus(c.text, false, memory, &idle, got);
    if (c.error.empty()) {
      // The streamed message is evaluated just when the assertion fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(parsed) << parsed.error().Message();
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Message(), c.error);
    }
    expectSubset(got, c.want);
  }
}

TEST(InnodbStatusParserTest, FailedSectionKeepsTheMetricsBeforeIt) {
  DeadlockMemory memory;
  InnodbStatus got;
  // The order of the two sections is the point: the row section succeeds first, then the log
  // section fails on "x", and the value already stored has to survive the error.
  ASSERT_FALSE(ParseInnodbStatus(
      status({"ROW OPERATIONS\n1 read views open inside InnoDB\n", "LOG\nLog sequence number x\n"}), false, memory,
      nullptr, got));
  expectSubset(got, {{"open_views", 1}});
}

TEST(InnodbStatusParserTest, ForeignKeyMessages) {
  struct Case {
    std::string_view body;
    std::string_view shortMessage, statement;
    // False for the "Cannot drop" and "Cannot truncate" messages, true for the constraint errors
    // and also for a text that matches no known message.
    bool reportWithoutStatement;
  };
  // The statement starts after the "thread id" line, with either server's name before it, and runs
  // up to the message, so it may span lines or hold binary bytes. It is empty if the message
  // follows at once or there is no thread line. The short message is cut at the end of its line
  // and loses a closing colon, but keeps a closing full stop.
  const Case cases[] = {
      {"2026-12-15 0x7f Transaction:\nMySQL thread id 4, query id 1 localhost bm\nDELETE FROM p\nWHERE id = 1\n"
       "Foreign key constraint fails for table `a`.`c`:\n,\nCONSTRAINT ...",
       "Foreign key constraint fails for table `a`.`c`", "DELETE FROM p\nWHERE id = 1", true},
      {"2026-12-15 0x7f Error in foreign key constraint creation for table `a`.`c`.\nA foreign key ...",
       "Error in foreign key constraint creation for table `a`.`c`.", "", true},
      {"MySQL thread id 4\nForeign key constraint fails for table `a`.`c`:", "Foreign key constraint fails for table `a`.`c`",
       "", true},
      {"2026-12-15 0x7f Cannot drop table `a`.`p`\nbecause it is referenced by `a`.`c`", "Cannot drop table `a`.`p`", "",
       false},
      {"something else entirely", "", "", true},
      {"MariaDB thread id 4\nINSERT INTO c VALUES ('\x01\xfe\xff')\nCannot truncate table `a`.`c`",
       "Cannot truncate table `a`.`c`", "INSERT INTO c VALUES ('\x01\xfe\xff')", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    DeadlockMemory memory;
    InnodbStatus got;
    ASSERT_TRUE(ParseInnodbStatus(status({"LATEST FOREIGN KEY ERROR\n" + std::string(c.body)}), false, memory,
                                  nullptr, got));
    // The bodies carry no final line feed, while status() adds one; equality shows that the
    // parser's joined text does not keep it.
    EXPECT_EQ(got.fkText, c.body);
    EXPECT_EQ(got.fkShort, c.shortMessage);
    EXPECT_EQ(got.fkStatement, c.statement);
    EXPECT_EQ(got.fkReportWithoutStatement, c.reportWithoutStatement);
  }
}

TEST(InnodbStatusParserTest, DeadlockMessages) {
  // MySQL's layout: the statement ends at the next "*** (" line.
  auto transaction = [](int n, std::string_view statement) {
    // The number n appears in the "*** (n)" marks, which the rollback line refers to, and makes up
    // the transaction and thread IDs, 11 for n = 1. An empty statement leaves a blank line in its
    // place.
    return fmt::format("*** ({0}) TRANSACTION:\nTRANSACTION 1{0}, ACTIVE 1 sec starting index read\n"
                       "MySQL thread id 1{0}, OS thread handle 1, query id 1 localhost bm updating\n{1}\n"
                       "*** ({0}) WAITING FOR THIS LOCK TO BE GRANTED:\nRECORD LOCKS space id 5\n",
                       n, statement);
  };
  const std::string update = "UPDATE t SET v = 1 WHERE id = 2", remove = "DELETE FROM t WHERE id = 3";
  const uint64_t u = queryId(update), d = queryId(remove);
  // The metric is named after the killed query, so it is expected just where the victim's ID is
  // known.
  const std::string metricU = fmt::format("host.queries.q.{:016x}.time_us", u);
  struct Case {
    std::string_view name;
    std::string body;
    std::optional<DeadlockNews> want;  // none: the section fails
  };
  // Comments alone, like an empty text, give no query ID. Without a rollback line the two IDs are
  // put in ascending order, so the message does not depend on which transaction came first; if
  // both are equal, the victim is known anyway and the news carries its digest and metric. News
  // built from a message alone expects digest 0 and an empty metric. A rollback line naming
  // transaction 3 when there are just 1 and 2 fails the section, as does a single transaction.
  const Case cases[] = {
      {"victim and other known", transaction(1, update) + transaction(2, remove) + "*** WE ROLL BACK TRANSACTION (1)",
       DeadlockNews{fmt::format("Query {:016x} was killed due to a deadlock with query {:016x}", u, d), u, metricU}},
      {"victim known only", transaction(1, update) + transaction(2, "-- nothing") + "*** WE ROLL BACK TRANSACTION (1)",
       DeadlockNews{fmt::format("Query {:016x} was killed due to a deadlock", u), u, metricU}},
      {"other known only", transaction(1, "/* */") + transaction(2, update) + "*** WE ROLL BACK TRANSACTION (1)",
       DeadlockNews{fmt::format("An unknown query was killed due to a deadlock with query {:016x}", u)}},
      {"no statement known", transaction(1, "") + transaction(2, "") + "*** WE ROLL BACK TRANSACTION (2)",
       DeadlockNews{"Deadlock involving unknown queries"}},
      {"no victim, two queries",
       transaction(1, update) + transaction(2, remove),
       DeadlockNews{fmt::format("Queries {:016x} and {:016x} deadlocked; unknown which was killed", std::min(u, d),
                                std::max(u, d))}},
      {"no victim, one query", transaction(1, update) + transaction(2, update),
       DeadlockNews{fmt::format("Query {0:016x} was killed due to a deadlock with query {0:016x}", u), u, metricU}},
      {"victim not among the transactions", transaction(1, update) + transaction(2, remove) +
                                                "*** WE ROLL BACK TRANSACTION (3)",
       std::nullopt},
      {"one transaction only", transaction(1, update) + "*** WE ROLL BACK TRANSACTION (1)", std::nullopt},
      {"no transaction header", "2026-12-15 0x7f\nsomething", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeadlockMemory memory;
    InnodbStatus got;
    base::Status parsed = ParseInnodbStatus(status({"LATEST DETECTED DEADLOCK\n" + c.body}), false, memory, nullptr, got);
    // The memory starts at 0, so another value proves that the hash was stored. This is checked
    // ahead of the branch because it has to hold for sections that fail to parse too.
    EXPECT_NE(memory.lastHash, 0u) << "remembered before the analysis";
    if (!c.want) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Message(), kInnodbStatusUnparsable);
      // Leaves before the checks below, which need a successful parse and a deadlock to
      // dereference.
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().Message();
    ASSERT_TRUE(got.deadlock);
    // Compares message, digest and metric together through the defaulted operator, so a field
    // added to DeadlockNews is covered without a change here.
    EXPECT_EQ(*got.deadlock, *c.want);
  }
}

}  // namespace
}  // namespace mysqlagent::collectors
