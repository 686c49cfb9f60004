/*
 * Checks the credentials code from single host:port texts up to files on disk, mostly with tables
 * of cases run in a loop. Error messages, source lists and log lines are compared as whole texts,
 * so rewording one in the code means changing it here too. Only the ReadCredsFile test touches the
 * file system and captures the log; the others work on texts in memory.
 */
#include "zarn-agents/metricagent/credentials.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"

namespace metricagent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// An empty `error` in a case means that the text must parse, and only then are `host` and `port`
// compared.
TEST(GetHostPortFromBindingTest, SplitsAtLastColonAndRejectsMalformedItems) {
  struct Case {
    std::string text;
    std::string host, port, error;
  };
  // The last cases come in pairs that differ by one blank: ":3306" is stopped by the position of
  // its colon, while " :3306" has its colon at index 1, passes that check and fails once its host
  // is trimmed to nothing.
  const Case cases[] = {
      {"db1:3306", "db1", "3306", ""},
      {"::1:3306", "::1", "3306", ""},      // IPv6 without brackets: the last colon splits
      {" db1 : 3306 ", "db1", "3306", ""},  // halves trimmed
      {"*:*", "*", "*", ""},
      {"a:1,b:2", "", "", "unexpected ','"},
      {"db1", "", "", "expected ':'"},
      {":3306", "", "", "expected ':'"},  // colon first
      {"db1:", "", "", "expected ':'"},   // colon last
      {"", "", "", "expected ':'"},
      {" :3306", "", "", "extra spaces"},
      {"db1: ", "", "", "extra spaces"},
  };
  for (const Case& c : cases) {
    base::Result<HostPort> hp = GetHostPortFromBinding(c.text);
    if (c.error.empty()) {
      // ASSERT rather than EXPECT, because the lines below read through `hp`, which holds no value
      // after a failure.
      ASSERT_TRUE(hp) << c.text << ": " << hp.error().Message();
      EXPECT_EQ(hp->host, c.host) << c.text;
      EXPECT_EQ(hp->port, c.port) << c.text;
    } else {
      ASSERT_FALSE(hp) << c.text;
      EXPECT_EQ(hp.error().Message(), c.error) << c.text;
    }
  }
}

TEST(MatchTest, CountsWildcardsOnEitherSide) {
  struct Case {
    HostPort a, b;
    int want;
  };
  // A wildcard on both sides counts once per component, so "*:*" against itself gives 2 and not 4.
  // The last case shows that a matching wildcard host does not make up for a different port.
  const Case cases[] = {
      {{"db1", "3306"}, {"db1", "3306"}, 0},  {{"*", "3306"}, {"db1", "3306"}, 1},
      {{"db1", "3306"}, {"db1", "*"}, 1},  // wildcard on the asking side
      {{"*", "*"}, {"db1", "3306"}, 2},       {{"*", "*"}, {"*", "*"}, 2},
      {{"db1", "3306"}, {"db2", "3306"}, -1}, {{"*", "3307"}, {"db1", "3306"}, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Match(c.a, c.b), c.want) << c.a.host << ":" << c.a.port << " vs " << c.b.host << ":" << c.b.port;
  }
}

TEST(CredsContainerTest, ParsesBothShapes) {
  base::Result<CredsContainer> blank = CredsContainer::Parse(" \n\t ");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->Len(), 0u);

  base::Result<CredsContainer> flat = CredsContainer::Parse(R"( {"user": "u", "pass": "p"} )");
  ASSERT_TRUE(flat) << flat.error().Message();
  EXPECT_EQ(flat->Len(), 1u);
  EXPECT_EQ(flat->GetCredsForHostPort({"any", "1"}), (Credentials{{"pass", "p"}, {"user", "u"}}));
  EXPECT_EQ(flat->GetCredsForHostPort({}), (Credentials{{"pass", "p"}, {"user", "u"}}));

  // The blanks in " * : 3306 " are trimmed from the stored key. The empty object under "::1:3307"
  // is an entry in its own right.
  base::Result<CredsContainer> keyed =
      CredsContainer::Parse(R"({"db1:3306": {"user": "a"}, " * : 3306 ": {"user": "b"}, "::1:3307": {}})");
  ASSERT_TRUE(keyed) << keyed.error().Message();
  EXPECT_EQ(keyed->Len(), 3u);
  // An entry without any keys is found as an empty map, which differs from the nullopt of the next
  // line, where nothing matched.
  EXPECT_EQ(keyed->GetCredsForHostPort({"::1", "3307"}), Credentials{});
  EXPECT_EQ(keyed->GetCredsForHostPort({}), std::nullopt);  // no catch-all
  // The order is that of the map, by host and then port as texts: "*" sorts before ":", and ":"
  // before "d".
  EXPECT_EQ(keyed->String(), "*:3306 (user)\n::1:3307 ()\ndb1:3306 (user)\n");
}

TEST(CredsContainerTest, RejectsMalformedFilesWithoutQuotingValues) {
  struct Case {
    std::string text;
    std::string error;
  };
  // The byte offsets count from 1. The unterminated text has 17 characters, so its error is at 18,
  // just past the end; in the last case byte 21 is the second "{".
  const Case cases[] = {
      {R"(["user"])", "invalid json (does not start with '{')"},
      {"user=u", "invalid json (does not start with '{')"},
      {R"({"a:1,b:2": {"user": "u"}})", R"(invalid host:port "a:1,b:2" (unexpected ','))"},
      {R"({"db1": {"user": "u"}})", R"(invalid host:port "db1" (expected ':'))"},
      // A flat map that is not all strings is read as keyed, and its first key is no host:port.
      {R"({"user": "u", "db1:1": {}})", R"(invalid host:port "user" (expected ':'))"},
      {R"({"db1:1": {"pass": 5}})", R"(invalid json: value of "pass" in "db1:1" is not a string)"},
      // All strings is a flat map; one value of another kind makes it keyed.
      {R"({"db1:1": ["secret"], "db2:1": {}})", R"(invalid json: "db1:1" is not an object)"},
      {R"({"pass": "hunter2)", "invalid json: syntax error at byte 18"},
      {R"({"pass": "hunter2"} {)", "invalid json: syntax error at byte 21"},
  };
  for (const Case& c : cases) {
    base::Result<CredsContainer> parsed = CredsContainer::Parse(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().Message(), c.error) << c.text;
    // These two checks do not depend on the table, so they still catch a leaked value if an
    // expected message is changed to contain it.
    EXPECT_THAT(parsed.error().Message(), Not(HasSubstr("hunter2")));
    EXPECT_THAT(parsed.error().Message(), Not(HasSubstr("secret")));
  }
}

// For db1:3306 the four entries score 2, 1, 1 and 0 in the order of the text. "*:*" also sorts
// first in the map, so each of the first three cases needs a better entry to displace it.
TEST(CredsContainerTest, BestMatchPrefersFewestWildcards) {
  base::Result<CredsContainer> file = CredsContainer::Parse(
      R"({"*:*": {"user": "any"}, "*:3306": {"user": "port"}, "db1:*": {"user": "host"}, "db1:3306": {"user": "exact"}})");
  ASSERT_TRUE(file);
  struct Case {
    HostPort ask;
    std::string user;
  };
  const Case cases[] = {
      {{"db1", "3306"}, "exact"}, {{"db2", "3306"}, "port"}, {{"db1", "3307"}, "host"},
      {{"db2", "3307"}, "any"},   {{"", ""}, "any"},  // empty asks only the catch-all
  };
  for (const Case& c : cases) {
    std::optional<Credentials> creds = file->GetCredsForHostPort(c.ask);
    ASSERT_TRUE(creds) << c.ask.host << ":" << c.ask.port;
    EXPECT_EQ(creds->at("user"), c.user) << c.ask.host << ":" << c.ask.port;
  }
}

TEST(ChooseFileCredentialsTest, BuildsTheSourcesList) {
  // The wrapping keeps two states apart: nullopt stands for no file configured, while a failed
  // parse is an optional that holds an error.
  const auto parse = [](std::string_view text) { return std::optional(CredsContainer::Parse(text)); };
  const std::string flat = R"({"user": "u", "pass": ""})";
  const std::string keyed = R"({"db1:3306": {"user": "exact"}, "*:3306": {"user": "port"}})";
  struct Case {
    std::string name;
    std::optional<base::Result<CredsContainer>> file;
    std::string binding;
    std::string user;  // chosen "user", empty when nothing is chosen
    std::vector<std::string> sources;
  };
  // The order of the binding outranks the quality of the match: db2:3306 takes "*:3306" with one
  // wildcard, and the exact db1:3306 after it is never looked at. A flat map with a binding is
  // reported as a match of that binding, not as the catch-all.
  const Case cases[] = {
      {"no file", std::nullopt, "db1:3306", "", {}},
      {"flat with binding",
       parse(flat),
       "db1:3306",
       "u",
       {"[file] 1 credentials", "[file] binding db1:3306 matches (pass*,user)"}},
      {"flat without binding", parse(flat), "", "u", {"[file] 1 credentials", "[file] using catch-all (pass*,user)"}},
      {"exact entry wins",
       parse(keyed),
       "db1:3306",
       "exact",
       {"[file] 2 credentials", "[file] binding db1:3306 matches (user)"}},
      {"bad items skipped, first match stops",
       parse(keyed),
       "nocolon, :1,db2:3306,db1:3306",
       "port",
       {"[file] 2 credentials", R"(invalid binding "nocolon")", R"(invalid binding " :1")",
        "[file] binding db2:3306 matches (user)"}},
      {"no match and no catch-all", parse(keyed), "db1:1", "", {"[file] 2 credentials"}},
      {"malformed file", parse("[]"), "db1:3306", "", {"[file] invalid json (does not start with '{')"}},
      {"empty file", parse(""), "db1:3306", "", {}},
  };
  for (const Case& c : cases) {
    FileChoice choice = ChooseFileCredentials(c.file, c.binding);
    EXPECT_EQ(std::string(common::Get(choice.creds, "user")), c.user) << c.name;
    EXPECT_EQ(choice.sources, c.sources) << c.name;
  }
}

TEST(ReadCredsFileTest, WarnsAboutFailuresAndOpenModesWithoutShowingTheContent) {
  // The process id keeps test processes that run at the same time out of each other's directory.
  const std::string dir = ::testing::TempDir() + "creds_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/creds.json";
  const std::string missing = dir + "/missing.json";
  struct Case {
    std::string content;  // written to `path` with `mode`; empty reads `file` as it is
    std::filesystem::perms mode;
    std::string file;
    std::string error;  // empty when the file is used
    std::vector<std::string> lines;
  };
  using std::filesystem::perms;
  // A directory can be opened for reading and fails only at the read, and it gets no warning about
  // its mode because it is not a regular file. The open and read errors already name the path;
  // only parse errors get it added in front.
  const Case cases[] = {
      {R"({"127.0.0.1:3306": {"pass": "hunter2"}})", perms::owner_read, path, "", {}},
      {R"({"pass": "hunter2"})",
       perms::owner_read | perms::group_read | perms::others_read,
       path,
       "",
       {"[WARN] credentials file " + path +
        " is readable by other users (mode 0444); allow only its "
        "owner to read it"}},
      {"",
       perms::none,
       missing,
       "open " + missing + ": No such file or directory",
       {"[WARN] credentials file not used: open " + missing + ": No such file or directory"}},
      {"",
       perms::none,
       dir,
       "read " + dir + ": Is a directory",
       {"[WARN] credentials file not used: read " + dir + ": Is a directory"}},
      {R"({"pass": "hunter2)",
       perms::owner_read | perms::owner_write,
       path,
       "credentials file " + path + ": invalid json: syntax error at byte 18",
       {"[WARN] credentials file not used: credentials file " + path + ": invalid json: syntax error at byte 18"}},
  };
  for (const Case& c : cases) {
    if (!c.content.empty()) {
      // The file left by an earlier case may be read-only, so it is removed instead of being
      // opened again for writing.
      std::filesystem::remove(path);
      // The temporary stream is closed at the end of this statement, so the content is on file
      // before the mode changes and the file is read.
      std::ofstream(path) << c.content;
      std::filesystem::permissions(path, c.mode);
    }
    // Created inside the loop and after the file is prepared, so that each case sees just the
    // lines of its own read.
    testsupport::CapturedLog log(logging::kWarn);
    base::Result<CredsContainer> file = ReadCredsFile(c.file);
    EXPECT_EQ(file ? "" : file.error().Message(), c.error) << c.content;
    EXPECT_EQ(log.Lines(), c.lines) << c.content;
  }
  // The loop uses EXPECT alone, so a failed comparison still reaches this cleanup.
  std::filesystem::remove_all(dir);
}

TEST(KeyListTest, SortsKeysAndMarksEmptyValues) {
  EXPECT_EQ(KeyList({}), "()");
  // The keys are given unsorted on purpose, to show that the output order does not follow the
  // input.
  EXPECT_EQ(KeyList({{"user", "u"}, {"pass", ""}, {"host", "h"}}), "(host,pass*,user)");
}

TEST(MaskedLiteralTest, MasksThePassword) {
  // The quote inside the user name must come out escaped, or the literal would end early.
  EXPECT_EQ(MaskedLiteral({{"user", "u\"1"}, {"pass", "hunter2"}}),
            R"(map[string]string{"pass":"****", "user":"u\"1"})");
  EXPECT_EQ(MaskedLiteral({{"pass", ""}}), R"(map[string]string{"pass":"***"})");
  EXPECT_EQ(MaskedLiteral({}), "map[string]string{}");
}

}  // namespace
}  // namespace metricagent
