#include "bm-mysql-metrics/slowlog/parser/parser.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "tests/support/captured_log.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"

namespace mysqlagent::slowlog::parser {
namespace {

using namespace std::chrono;

const task::FakeClock& wallClock() {
  static const task::FakeClock clock;  // 2023-11-14 22:13:20 UTC
  return clock;
}

std::vector<EventPtr> parse(std::string_view log) {
  std::vector<EventPtr> events;
  Parser p(
      digest::ProcessSettings(), [&](EventPtr e) { events.push_back(std::move(e)); }, wallClock());
  std::istringstream in{std::string(log)};
  for (std::string line; std::getline(in, line);) p.Line(line);
  p.Finish();
  return events;
}

Time at(int64_t unixSeconds, nanoseconds fraction = {}) { return Time(seconds(unixSeconds)) + fraction; }

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The server's own log: MariaDB 10.11 under a small session of statements (one "# Time:" line
// per second, "SET timestamp=" in every entry, the schema per entry, an empty schema when none).
TEST(ParserTest, ReadsTheServersOwnLog) {
  std::ifstream file(BM_SLOWLOG_TESTDATA "/mariadb-10.11.log");
  std::stringstream log;
  log << file.rdbuf();
  const std::vector<EventPtr> events = parse(log.str());
  ASSERT_EQ(events.size(), 20u);

  const QueryEvent& first = *events[0];
  EXPECT_EQ(first.digest, "create database if not exists shop");
  EXPECT_EQ(first.verb, "create");
  EXPECT_EQ(first.id, digest::QueryId(first.digest));
  EXPECT_EQ(first.user, "root");
  EXPECT_EQ(first.origin, "localhost");
  EXPECT_EQ(first.connectionId, "6");
  EXPECT_EQ(first.database, "null_database");  // "Schema:" left blank
  EXPECT_EQ(first.duration, microseconds(362));
  EXPECT_EQ(first.rowsAffected, 1u);  // the "# Rows_affected:" line
  EXPECT_EQ(first.tsReliability, TsReliability::kTimeLine);
  EXPECT_EQ(first.completionTs, at(1798904439));  // "# Time: 270102 15:40:39"
  EXPECT_EQ(first.timestamp, at(1798904439) - microseconds(362));

  // Without a "# Time:" line of their own, the next entries take their "SET timestamp=".
  const QueryEvent& multiLine = *events[4];
  EXPECT_EQ(multiLine.text, "select *\nfrom t\nwhere id = 1");
  EXPECT_EQ(multiLine.database, "shop");
  EXPECT_EQ(multiLine.lockTime, microseconds(112));
  EXPECT_EQ(multiLine.rowsExamined, 1u);
  EXPECT_EQ(multiLine.tsReliability, TsReliability::kSetTimestamp);
  EXPECT_EQ(multiLine.completionTs, at(1798904439, milliseconds(500)));

  EXPECT_EQ(events[8]->database, "mysql");  // "use `mysql`;" then the schema line
  // Statements sent together in one request are separate entries.
  EXPECT_EQ(events[15]->text, "select 1");
  EXPECT_EQ(events[16]->text, "select id from t where id=2");
  EXPECT_EQ(events[17]->verb, "update");
}

// Entries in the other layout (RFC 3339 times, "Id:" on the user line, no schema line) and the
// lines an entry may hold before its statement.
TEST(ParserTest, EntryLines) {
  const std::vector<EventPtr> events = parse(R"(/usr/sbin/mysqld, Version: 8.0.36 (Ubuntu). started with:
Tcp port: 3306  Unix socket: /var/run/mysqld/mysqld.sock
Time                 Id Command    Argument
# Time: 2024-03-01T10:00:05.250000Z
# User@Host: app[app] @ web1 [10.0.0.7]  Id:    42
# Query_time: 0.001500  Lock_time: 0.000200 Rows_sent: 3  Rows_examined: 300
use `shop`;
SET timestamp=1709287205;
SELECT name FROM items WHERE id IN (1, 2, 3);
# Time: 2024-03-01T10:00:06.000000+01:00
# User@Host: [batch] @  [10.0.0.8]  Id:    43
# Query_time: 2.000000  Lock_time: 5.000000 Rows_sent: 0  Rows_examined: 0
SET last_insert_id=7,insert_id=8,timestamp=1709287206;
# administrator command: Prepare;
INSERT INTO log VALUES (1);
# Time: 2024-03-01T10:00:07Z
# User@Host: app[app] @ web1 [10.0.0.7]  Id:    42
# Query_time: 0.000100  Lock_time: 0.000000 Rows_sent: 0  Rows_examined: 0
# administrator command: Quit;
# Time: 2024-03-01T10:00:08Z
# User@Host: app[app] @ web1 [10.0.0.7]  Id:    42
# Query_time: 0.000100  Lock_time: 0.000000 Rows_sent: 0  Rows_examined: 0
/* only a comment */;
# Time: 2024-03-01T10:00:09Z
# User@Host: admin[admin] @ localhost []  Id:    44
# Query_time: 0.000100  Lock_time: 0.000000 Rows_sent: 0  Rows_examined: 0
SET PASSWORD = PASSWORD('hunter2');
# User@Host: app[app] @ web1 [10.0.0.7]  Id:    42
# Query_time: 0.000100  Lock_time: 0.000000 Rows_sent: 0  Rows_examined: 0
SELECT 1;
)");
  ASSERT_EQ(events.size(), 4u);

  const QueryEvent& select = *events[0];
  EXPECT_EQ(select.digest,
            digest::mysql::Digest(digest::ProcessSettings(), "SELECT name FROM items WHERE id IN (1, 2, 3)").digest);
  EXPECT_EQ(select.user, "app");
  EXPECT_EQ(select.origin, "web1");
  EXPECT_EQ(select.connectionId, "42");
  EXPECT_EQ(select.database, "shop");
  EXPECT_EQ(select.rowsAffected, 3u);  // Rows_sent, for want of a Rows_affected line
  EXPECT_EQ(select.rowsExamined, 300u);
  EXPECT_EQ(select.completionTs, at(1709287205, milliseconds(250)));  // its own time wins
  EXPECT_EQ(select.tsReliability, TsReliability::kTimeLine);
  EXPECT_EQ(select.Action(), "query");

  const QueryEvent& insert = *events[1];
  EXPECT_EQ(insert.user, "batch");        // the bracketed name when the first is empty
  EXPECT_EQ(insert.origin, "10.0.0.8");   // the address when the host is empty
  EXPECT_EQ(insert.completionTs, at(1709287206) - hours(1));
  EXPECT_EQ(insert.lockTime, microseconds(1));  // a lock time above the query time
  EXPECT_TRUE(insert.SlowQueryFlag());
  EXPECT_EQ(insert.Action(), "prepare");
  EXPECT_EQ(insert.database, "shop");  // no "use" line: the database of the one before

  // The Quit and the comment-only entries were dropped.
  const QueryEvent& secret = *events[2];
  EXPECT_EQ(secret.verb, "set");
  EXPECT_EQ(secret.text, "");
  EXPECT_EQ(secret.textEmptyReason, "sensitive-data");

  // No "# Time:" line: the wall clock, until the sequencer places it.
  EXPECT_EQ(events[3]->tsReliability, TsReliability::kWallClock);
  EXPECT_EQ(events[3]->completionTs, wallClock().Now());
  EXPECT_EQ(events[3]->database, "shop");  // a Quit in between does not change the log's database
}

// The lines that abandon an entry, and what the parser makes of the next one.
TEST(ParserTest, BadLinesAbandonTheEntry) {
  struct Case {
    const char* name;
    const char* entry;  // put before a good timed entry
  };
  const Case cases[] = {
      {"time unreadable", "# Time: yesterday\n# User@Host: a[a] @ h []\n# Query_time: 1 Lock_time: 0 Rows_sent: 0  Rows_examined: 0\n"},
      {"time beyond the clock's years", "# Time: 0024-03-01T10:00:05Z\n# User@Host: a[a] @ h []\n# Query_time: 1 Lock_time: 0 Rows_sent: 0  Rows_examined: 0\n"},
      {"user line unreadable", "# Time: 240301 10:00:00\n# User@Host: nobody\nSELECT 2;\n"},
      {"query time negative", "# Time: 240301 10:00:00\n# User@Host: a[a] @ h []\n# Query_time: -1 Lock_time: 0 Rows_sent: 0  Rows_examined: 0\nSELECT 2;\n"},
      {"query time over a year", "# Time: 240301 10:00:00\n# User@Host: a[a] @ h []\n# Query_time: 31536001 Lock_time: 0 Rows_sent: 0  Rows_examined: 0\nSELECT 2;\n"},
      {"rows not a number", "# Time: 240301 10:00:00\n# User@Host: a[a] @ h []\n# Query_time: 1 Lock_time: 0 Rows_sent: x  Rows_examined: 0\nSELECT 2;\n"},
      {"rows examined with more", "# Time: 240301 10:00:00\n# User@Host: a[a] @ h []\n# Query_time: 1 Lock_time: 0 Rows_sent: 0  Rows_examined: 0 more\nSELECT 2;\n"},
      {"thread id not a number", "# Time: 240301 10:00:00\n# User@Host: a[a] @ h []\n# Thread_id: x  Schema: s  QC_hit: No\n# Query_time: 1 Lock_time: 0 Rows_sent: 0  Rows_examined: 0\nSELECT 2;\n"},
      {"statement without a query time line", "# Time: 240301 10:00:00\n# User@Host: a[a] @ h []\nSELECT 2;\n"},
      {"binary bytes", "# Time: 240301 10:00:00\n\x01\xff\xfe zz\n# Query_time: 1 Lock_time: 0 Rows_sent: 0  Rows_examined: 0\nSELECT 2;\n"},
      {"no headers at all", "SELECT 2;\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<EventPtr> events = parse(std::string(c.entry) +
                                               "# Time: 240301  9:00:01\n# User@Host: a[a] @ h []\n"
                                               "# Query_time: 0.5 Lock_time: 0 Rows_sent: 0  Rows_examined: 0\n"
                                               "SELECT 1;\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->text, "SELECT 1");
    EXPECT_EQ(events[0]->completionTs, at(1709283601));  // a space-padded hour
  }
}

// Every slow log of the corpus of what real servers write: each entry's times, rows and schema
// come from its header wherever the server puts them, no header or banner line becomes statement
// text, and no line of a real layout is refused.
TEST(ParserTest, ReadsEveryServersLayout) {
  struct Expected {
    size_t entries;
    microseconds duration;  // the sum of the entries' query times
    uint64_t rowsAffected, rowsExamined;
    std::set<std::string> databases;
    Time firstCompletion;
  };
  // Most fixtures log one workload of six statements on two connections; MySQL has no count of
  // changed rows and gives the rows sent in their place.
  const Expected workloadMySQL{6, microseconds(259100), 5, 3005, {"shop", "stock"}, at(1709287205, milliseconds(250))};
  Expected workloadChanged = workloadMySQL;
  workloadChanged.rowsAffected = 2;
  Expected workloadMariaDB = workloadChanged;
  workloadMariaDB.firstCompletion = at(1709287205);  // no fraction in its "# Time:" lines
  const std::map<std::string, Expected> corpus = {
      {"mysql-5.1/slow-plain.log", {3, microseconds(2002400), 3, 2, {"shop"}, at(1393664405)}},
      {"mysql-5.6/slow-plain.log", {3, microseconds(7500), 1, 2, {"shop", "stock"}, at(1393668005)}},
      {"mysql-5.7/slow-log-timestamps-system.log",
       {3, microseconds(2700), 2, 2, {"shop"}, at(1557489711, microseconds(498762))}},
      {"mysql-8.0/slow-plain.log", workloadMySQL},
      {"mysql-8.0/slow-log-slow-extra.log", workloadMySQL},
      {"mysql-8.4/slow-log-slow-extra.log",
       {2, microseconds(13300), 10, 1000, {"shop"}, at(1717402542, microseconds(118533))}},
      {"percona-5.1/slow-thread-id-lines.log",
       {3, microseconds(1439), 1, 1, {"null_database", "test"}, at(1347546528)}},
      {"percona-5.5/slow-verbosity-full.log", workloadChanged},
      {"percona-5.6/slow-verbosity-full.log",
       {2, microseconds(7725725), 0, 1543720, {"imdb"}, at(1370073666, microseconds(58915))}},
      {"percona-5.7/slow-verbosity-full.log", workloadChanged},
      {"percona-8.0/slow-verbosity-full.log", workloadChanged},
      {"mariadb-10.3/slow-query-plan-explain.log", workloadMariaDB},
      {"mariadb-10.6/slow-verbosity-all.log", workloadMariaDB},
      {"mariadb-10.11/slow-plain.log", {13, microseconds(216767), 5, 19, {"null_database", "shop"}, at(1799056960)}},
      {"mariadb-10.11/slow-verbosity-full-reopened.log",
       {15, microseconds(202507), 3, 23, {"null_database", "shop"}, at(1799056980)}},
      {"mariadb-11.4/slow-verbosity-all.log", workloadMariaDB},
  };
  namespace fs = std::filesystem;
  size_t seen = 0;
  for (const fs::directory_entry& dir : fs::directory_iterator(BM_SERVERS_CORPUS)) {
    if (!dir.is_directory()) continue;
    for (const fs::directory_entry& file : fs::directory_iterator(dir.path())) {
      const std::string name = dir.path().filename().string() + "/" + file.path().filename().string();
      if (!name.contains("/slow-")) continue;
      SCOPED_TRACE(name);
      ++seen;
      const auto want = corpus.find(name);
      ASSERT_NE(want, corpus.end()) << "a slow log of the corpus without its expected entries";
      testsupport::CapturedLog log;
      const std::vector<EventPtr> events = parse(readFile(file.path()));
      for (const std::string& line : log.Lines()) EXPECT_FALSE(line.contains("cannot parse")) << line;
      EXPECT_EQ(events.size(), want->second.entries);
      if (events.size() != want->second.entries) continue;
      Expected got{events.size(), {}, 0, 0, {}, events[0]->completionTs};
      for (const EventPtr& e : events) {
        got.duration += duration_cast<microseconds>(e->duration);
        got.rowsAffected += e->rowsAffected;
        got.rowsExamined += e->rowsExamined;
        got.databases.insert(e->database);
        EXPECT_FALSE(e->text.starts_with('#')) << e->text;
        EXPECT_FALSE(e->text.contains("started with:") || e->text.contains("Tcp port:")) << e->text;
      }
      EXPECT_EQ(got.duration, want->second.duration);
      EXPECT_EQ(got.rowsAffected, want->second.rowsAffected);
      EXPECT_EQ(got.rowsExamined, want->second.rowsExamined);
      EXPECT_EQ(got.databases, want->second.databases);
      EXPECT_EQ(got.firstCompletion, want->second.firstCompletion);
    }
  }
  EXPECT_EQ(seen, corpus.size());
}

// Header lines in the forms no fixture shows, and where the header ends.
TEST(ParserTest, HeaderFields) {
  const std::vector<EventPtr> events = parse(R"(# Time: 240301 10:00:00
# User@Host: a[a] @ h []  Id: 5
# Query_time: 0.5  Rows_examined: 9  Lock_time: 0.1  Rows_sent: 2
# Schema: late  Last_errno: 0
SET timestamp=1709287200;
# a comment of the statement's own
SELECT 1;
# User@Host: a[a] @ h []  Id: 6
# Some_field: 1
# Time: 240301 10:00:01
# User@Host: b[b] @ h []  Id: 7
# Query_time: 0.25  Lock_time: 0  Rows_sent: 0  Rows_examined: 0  Rows_affected: x
SELECT 2;
)");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]->duration, milliseconds(500));  // fields in another order
  EXPECT_EQ(events[0]->lockTime, milliseconds(100));
  EXPECT_EQ(events[0]->rowsExamined, 9u);
  EXPECT_EQ(events[0]->rowsAffected, 2u);
  EXPECT_EQ(events[0]->text, "# a comment of the statement's own\nSELECT 1");
  EXPECT_EQ(events[0]->database, "null_database");  // a schema after the query time is not read
  // An entry cut before its query time gives way to the next one, never its header lines.
  EXPECT_EQ(events[1]->user, "b");
  EXPECT_EQ(events[1]->duration, milliseconds(250));
  EXPECT_EQ(events[1]->rowsAffected, 0u);  // Rows_sent, for want of a readable count
}

TEST(ParserTest, QueryTimes) {
  const struct {
    const char* text;
    nanoseconds duration;
  } cases[] = {
      {"0.000362", microseconds(362)},
      {"12", seconds(12)},
      {"0.0000001239", nanoseconds(123)},  // beyond nanoseconds: cut
      {"18446744073709.551615", microseconds(1)},  // the server's wrapped value
      {"31536000", seconds(31536000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::vector<EventPtr> events =
        parse(std::string("# Time: 240301 10:00:00\n# User@Host: a[a] @ h []\n# Query_time: ") + c.text +
              "  Lock_time: 0  Rows_sent: 0  Rows_examined: 0\nSELECT 1;\n");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->duration, c.duration);
  }
}

// An empty line ends an entry: a source that starts over sends one so that a half-read entry
// does not take the next file's lines as its text.
TEST(ParserTest, EmptyLineCompletesTheEntry) {
  const std::vector<EventPtr> events = parse(
      "# Time: 240301 10:00:00\n# User@Host: a[a] @ h []\n# Query_time: 1 Lock_time: 0 Rows_sent: 0  Rows_examined: 0\n"
      "SELECT 1;\n\nSELECT 2;\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->text, "SELECT 1");
}

TEST(ParserTest, HugeStatementIsKeptToTheBound) {
  std::string huge = "INSERT INTO t VALUES " + std::string(10 << 20, '1') + ";";
  const std::vector<EventPtr> events = parse(
      "# Time: 240301 10:00:00\n# User@Host: a[a] @ h []\n# Query_time: 1 Lock_time: 0 Rows_sent: 0  Rows_examined: 0\n" +
      huge + "\nmore\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->text.size(), kMaxTextBytes);
  EXPECT_EQ(events[0]->verb, "insert");
}

// The database of each entry of a MySQL log: the server writes "use db;" only when the database
// differs from that of the entry it logged before, on whichever connection, and none in a log it
// opens anew. The entries follow one another in one log.
TEST(ParserTest, EachEntrysDatabase) {
  constexpr const char* kBanner =
      "/usr/sbin/mysqld, Version: 8.0.36 (MySQL Community Server - GPL). started with:\n"
      "Tcp port: 3306  Unix socket: /var/run/mysqld/mysqld.sock\n"
      "Time                 Id Command    Argument\n";
  const struct {
    const char* name;
    const char* before;  // lines before the entry
    const char* id;      // the user line's connection ID
    const char* header;  // a schema line, after the user line
    const char* use;
    const char* database;
  } entries[] = {
      {"its own use line", kBanner, "8", "", "use shop;", "shop"},
      {"another connection in that database", "", "9", "", "", "shop"},
      {"the first one again", "", "8", "", "", "shop"},
      {"a switch", "", "9", "", "use `stock`;", "stock"},
      {"the other connection, now there too", "", "8", "", "", "stock"},
      {"its own schema field", "", "8", "# Schema: shop  Last_errno: 0  Killed: 0\n", "", "shop"},
      {"a schema field is not the log's database", "", "9", "", "", "stock"},
      {"a blank schema field: no database", "", "9", "# Thread_id: 9  Schema: \n", "", "null_database"},
      {"no connection ID", "", "", "", "", "stock"},
      {"the server opened its log anew", kBanner, "8", "", "", "null_database"},
      {"no connection ID and no database", "", "", "", "", "unknown_database"},
      {"a use line after the banner", "", "9", "", "use shop;", "shop"},
      {"the source started over", "\n", "8", "", "", "null_database"},
  };
  std::string log;
  for (const auto& e : entries) {
    log += e.before;
    log += "# Time: 2024-03-01T10:00:05.250000Z\n# User@Host: app[app] @ web1 [10.0.0.7]";
    if (*e.id) log += std::string("  Id:     ") + e.id;
    log += std::string("\n") + e.header + "# Query_time: 0.001  Lock_time: 0  Rows_sent: 1  Rows_examined: 1\n";
    if (*e.use) log += std::string(e.use) + "\n";
    log += "SET timestamp=1709287205;\nSELECT 1;\n";
  }
  const std::vector<EventPtr> events = parse(log);
  ASSERT_EQ(events.size(), std::size(entries));
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]->database, entries[i].database) << entries[i].name;
}

}  // namespace
}  // namespace mysqlagent::slowlog::parser

namespace mysqlagent::slowlog::parser {
namespace {

// The user line's matcher against the regular expression it stands for, on random lines made of
// the bytes that matter to it.
TEST(MatchUserLineTest, AgreesWithTheExpression) {
  const RE2 re(R"(^# User@Host:\s+([^\[]*)\[(.*)\]\s+@\s+(.+?)(\s*\[([^\s]*)\])(\s*Id:\s*(.+))?$)");
  ASSERT_TRUE(re.ok());
  std::mt19937 random(7);
  constexpr std::string_view kBytes[] = {" ", " ", "\t", "\v", "\f", "[", "]", "@", "a", "b", "Id:", " Id: 9", "] @ ", "[]",
                                         " u[u] @ ", "h [1.2]", " [] "};
  size_t matched = 0;
  for (int i = 0; i < 200000; ++i) {
    std::string line = "# User@Host:";
    const int parts = int(random() % 14);
    for (int p = 0; p < parts; ++p) line += kBytes[random() % std::size(kBytes)];
    re2::StringPiece usr1, usr2, host, addr, id;
    const bool want = RE2::FullMatch(line, re, &usr1, &usr2, &host, nullptr, &addr, nullptr, &id);
    UserLine got;
    ASSERT_EQ(MatchUserLine(line, got), want) << line;
    if (!want) continue;
    ++matched;
    auto trimmed = [](re2::StringPiece p) {
      std::string_view v(p.data(), p.size());
      constexpr std::string_view kSpaces = " \t\n\r\f";  // the expression's \s
      while (!v.empty() && kSpaces.contains(v.front())) v.remove_prefix(1);
      while (!v.empty() && kSpaces.contains(v.back())) v.remove_suffix(1);
      return v;
    };
    EXPECT_EQ(got.usr1, std::string_view(usr1.data(), usr1.size())) << line;
    EXPECT_EQ(got.usr2, std::string_view(usr2.data(), usr2.size())) << line;
    EXPECT_EQ(got.host, trimmed(host)) << line;
    EXPECT_EQ(got.addr, std::string_view(addr.data(), addr.size())) << line;
    EXPECT_EQ(got.id, trimmed(id)) << line;
  }
  EXPECT_GT(matched, 5000u);  // the lines exercise the matching side too
}

}  // namespace
}  // namespace mysqlagent::slowlog::parser
