/*
 * Pins the normaliser's output by exact comparison: digest text, collected comments, tags, verb,
 * truncation mark and query id. The fixture tests feed SQL through Run, which digests it under an
 * explicit flag word and the fixture's own settings. Changes to those settings carry over to the
 * later checks of the same test, so the order of statements inside a test matters. Further tests
 * cover the tag and verb helpers, the MySQL front and the validation of options, and a set of
 * oversized and unterminated inputs checks the length bound.
 */
#include "zarn-core/digest/digest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>
#include <vector>

#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/options.h"
#include "zarn-core/digest/query_id.h"

namespace digest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One row of a table test: the SQL text and the exact result expected for it. As C strings,
// neither side can hold a NUL byte.
struct Case {
  const char* in;
  const char* want;
};

// Settings is a fresh configuration per test, so process-wide state stays untouched.
class DigestTest : public ::testing::Test {
 protected:
  // The flag word comes from the argument, not from settings_.Flags(), so a test must pass each
  // flag it wants. The empty delimiter list leaves the choice of delimiters to settings_.
  Output Run(std::string_view text, uint32_t flags = kMySQL) { return Digest(text, flags, {}, settings_); }
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the printed input tells which row
  // failed.
  void ExpectAll(std::initializer_list<Case> cases, uint32_t flags = kMySQL) {
    for (const Case& c : cases) EXPECT_EQ(Run(c.in, flags).digest, c.want) << "input: " << c.in;
  }
  // Hands the compiled expression straight to the settings, without the validation done by
  // Configure. It stays in force until the end of the test, so later checks in the same test see
  // it too.
  void Regexp(Rewrite which, const char* expr) {
    settings_.SetRewriteRegexp(which, std::make_shared<const re2::RE2>(expr));
  }
  // GoogleTest builds a new fixture object for each test, so limits, triggers and tag lists set
  // here end with the test.
  Settings settings_;
};

// Each row isolates a scanning rule with no rewrite enabled. Trailing hex characters go together
// with the digits of a name: table123 becomes tabl? because the e is a hex digit, abc123 is hex
// throughout and becomes ?, and user_a1b2 keeps its prefix as user_?.
TEST_F(DigestTest, ScanRules) {
  // Repeated literals fold: two or more in a row become "?, ...", while a bracketed list of
  // literals, or a run of value rows, becomes one (?). Version comments survive for 40101 but not
  // for 90000 or 09999.
  ExpectAll({
      {"SELECT * FROM t WHERE a = 1", "select * from t where a=?"},
      {"INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')", "insert into t (a, b) values (?)"},
      {"SELECT id FROM users WHERE id IN (1, 2, 3)", "select id from users where id in (?)"},
      {"SELECT /* app=web */ 1", "select ?"},
      {" \t\n ", ""},                                // whitespace only
      {"/* only */ -- comment", ""},                 // comments only
      {"/*!40101 SET x=1 */", "/*!? set x=? */"},    // version comment kept
      {"/*!SET x=1*/ SELECT 1", "select ?"},         // no version: a comment
      {"/*!90000 SET x=1 */ SELECT 1", "select ?"},  // version out of range
      {"/*!09999 SET x=1 */ SELECT 1", "select ?"},
      {"SELECT a --x", "select a - -x"},  // no whitespace: not a comment
      {"SELECT a -- c\nFROM t", "select a from t"},
      {"SELECT a # c\nFROM t", "select a from t"},
      {"SELECT 'a' \"b\" 'c' FROM t", "select ? from t"},  // alternating quotes, one literal
      {"SELECT 'it''s', 'a\\'b', 'c\\\\' x", "select ?, ... x"},
      {"SELECT 'open", "select ?"},  // unterminated string
      {"SELECT X'1F', b'01', N'x', _utf8mb4 'y'", "select ?, ..."},
      {"SELECT 0x1F, 0b101, 1e-3, .5, 1.", "select ?, ..."},
      {"SELECT 1abc", "select ?"},  // identifier, digested away
      {"SELECT table123, abc123, user_a1b2, t1", "select tabl?, ?, user_?, t?"},
      {"SELECT a-1, x -1, 1 - 1, (-2)", "select a - ?, x - ?, ... - ?, (?)"},
      {"SELECT `Col1`, `a``b` FROM `My_Table`", "select col?, `a``b` from my_table"},
      {"SELECT a . b, c.d FROM t", "select a.b, c.d from t"},
      {"SELECT a FROM t WHERE b != 1 AND c <= 2 AND d := 3", "select a from t where b!=? and c<=? and d:=?"},
      {"SELECT NULL, true, x = NULL, y IS NULL, falsehood", "select ?, ..., x=?, y is null, falsehood"},
      {"SELECT a FROM t WHERE b IN ()", "select a from t where b in ()"},
      {"SELECT a FROM t WHERE b IN (x, `y`, NULL, 'z', -1)", "select a from t where b in (x, y,)"},
      {"SELECT a FROM t WHERE b IN (user12, c*2, -1)", "select a from t where b in (user?, c *)"},
      {"SELECT a FROM t WHERE b IN (SELECT c FROM u WHERE d = 1)",
       "select a from t where b in (select c from u where d=?)"},
      {"SELECT (SELECT 1) FROM t", "select (select ?) from t"},
      {"SELECT (1,2),(1,2),(1,2)", "select (?)"},  // a run of value rows is one
      {"SELECT f(a), f(a), f(a)", "select f(a), f(a)"},
      {"INSERT INTO t VALUES (1,')'), (2, '(') ON DUPLICATE KEY UPDATE a=1",
       "insert into t values (?) on duplicate key update a=?"},
      {"SELECT FIELD(a, 1, 2) FROM t", "select field(?) from t"},
      {"select 1; select 2", "select ?; select ?"},
      {"select 1 ;", "select ?"},
      {"SELECT a\xc3\xa9 FROM t", "select a from t"},  // bytes above 126 are spaces
      {"((((", "(((("},
      {"SELECT ))) FROM t", "select) from t"},  // identical groups
  });
  // The length is passed explicitly because the text holds a NUL byte: 8 + 2 + 2 = 12 bytes. The
  // literal is split since a hex escape would otherwise swallow the following a or b. The control
  // bytes act as spaces.
  EXPECT_EQ(Run(std::string("SELECT \x01"
                            "a\x00"
                            "b\x7f",
                            12))
                .digest,
            "select a b");
}

// Without kMySQL, double quotes and backticks stay as written and # does not start a comment.
TEST_F(DigestTest, GenericDialectAndComments) {
  Output out = Run("SELECT \"a\", `b` /* one */ FROM t /*two*/ # x", kCollectComments);
  EXPECT_EQ(out.digest, "select \"a\", `b` from t # x");
  // Separate comments are joined inside a single pair of comment marks, in the order they occur.
  EXPECT_EQ(out.comments, "/*  one two */");
  // Version comments are a MySQL rule; the generic dialect drops them like other comments.
  EXPECT_EQ(Run("SELECT /*!40101 x */ 1", kCollectComments).digest, "select ?");
  EXPECT_EQ(Run("SELECT 1 /* open", kCollectComments).comments, "/*  open */");
  // The value row collapses to (?), yet the comment inside it must still be collected.
  EXPECT_EQ(Run("INSERT INTO t VALUES (1 /* v */)", kMySQL | kCollectComments).comments, "/*  v */");
  // An empty comment gives an empty string, not an empty pair of marks.
  EXPECT_EQ(Run("SELECT /**/ 1", kCollectComments).comments, "");
}

TEST_F(DigestTest, LengthLimit) {
  // With a limit of 20, "select a from " takes 14 characters and the 20-character table name would
  // reach 34, so the whole word goes instead of being cut in the middle.
  settings_.SetMaxLength(20);
  Output out = Run("SELECT a FROM table_with_long_name WHERE x=1");
  EXPECT_EQ(out.digest, "select a from");  // the word crossing the limit disappears
  EXPECT_TRUE(out.truncated);
  out = Run("SELECT a, b FROM tablexx$1_more");  // '$' inside the crossing word
  EXPECT_EQ(out.digest, "select a, b from");
  // The double space puts WHERE at input offset 20, while the digest up to t is only 18 characters
  // long.
  out = Run("SELECT a,  b FROM t WHERE x = 1");
  EXPECT_EQ(out.digest, "select a, b from t");  // WHERE starts at the limit
  EXPECT_TRUE(out.truncated);
  // kNoLengthLimit overrides the limit in the settings, and the result then no longer counts as
  // truncated.
  out = Run("SELECT a,  b FROM t WHERE x = 1", kMySQL | kNoLengthLimit);
  EXPECT_EQ(out.digest, "select a, b from t where x=?");
  EXPECT_FALSE(out.truncated);
  EXPECT_FALSE(Run("SELECT 1").truncated);
  // A numeric run crossing the limit is read up to the overhang and still fits as one '?'.
  out = Run("SELECT a FROM t_" + std::string(40, '7') + " WHERE x = 1");
  EXPECT_EQ(out.digest, "select a from t_?");
  EXPECT_TRUE(out.truncated);
  // Values out of range are not clamped to the nearest end: 0 and -1 give 65000 just as 70000
  // does.
  for (int64_t bad : {0, -1, 70000}) {
    settings_.SetMaxLength(bad);
    EXPECT_EQ(settings_.MaxLength(), 65000u);
  }
}

TEST_F(DigestTest, TriggersFoldTheText) {
  const char* text = "SELECT a -- c\nFROM t";
  // Baseline before triggers are set: the line comment ends at the newline, so FROM t is kept.
  EXPECT_EQ(Run(text).digest, "select a from t");
  const std::vector<std::string> triggers = {"WHERE  Q", ""};
  // The trigger is folded like the text: "WHERE  Q" with two spaces matches "WHERE q". The empty
  // entry must not match, or the statement without WHERE q below would lose its columns.
  settings_.SetDigestFlagTriggers(kStripSelectColumns, triggers);
  EXPECT_EQ(Run(text).digest, "select a");  // the newline became a space
  EXPECT_EQ(Run("SELECT aaaa, bbbb, cccc FROM t").digest, "select aaaa, bbbb, cccc from t");
  // Run passes only kMySQL here; the strip flag comes from the matching trigger.
  EXPECT_EQ(Run("SELECT aaaa, bbbb, cccc FROM t WHERE q = 'xyz'").digest, "select <columns> from t where q=?");
  // Triggers are searched in the whole text, also far past the length limit.
  settings_.SetMaxLength(30);
  EXPECT_EQ(Run("SELECT aaaa, bbbb, cccc FROM t WHERE x=1" + std::string(200, ' ') + "WHERE q").digest,
            "select <columns> from t");
}

TEST_F(DigestTest, MultiStatements) {
  // The cut shows as "..." after the semicolon and sets truncated although no length limit was
  // reached. The tag in the dropped second statement is still found.
  Output out = Run("select 1; select 2 /* a=b */", kMySQL | kTruncateMultiStatements);
  EXPECT_EQ(out.digest, "select ?;...");
  EXPECT_TRUE(out.truncated);
  EXPECT_THAT(out.tags, ElementsAre(Tag{"a", "b"}));
  // Only spaces follow the semicolon, so there is no second statement and nothing counts as cut.
  out = Run("select 1;  ", kMySQL | kTruncateMultiStatements);
  EXPECT_EQ(out.digest, "select ?");
  EXPECT_FALSE(out.truncated);
}

TEST_F(DigestTest, ColumnRewrites) {
  // A short column list such as a single a stays, while a longer one becomes <columns>. The
  // rewrite also reaches a SELECT behind EXPLAIN and one nested in an IN list.
  ExpectAll(
      {
          {"SELECT a, b, c, d FROM t WHERE x = 1", "select <columns> from t where x=?"},
          {"SELECT a FROM t", "select a from t"},  // too short to strip
          {"SELECT 1", "select"},
          {"SELECT aaaaaaaaaaaa", "select <columns>"},
          {"EXPLAIN SELECT a, b, c, d FROM t", "explain select <columns> from t"},
          {"SELECT x FROM t WHERE y IN (SELECT a, b, c, d FROM u)",
           "select x from t where y in (select <columns> from u)"},
      },
      kMySQL | kStripSelectColumns);
  // Three assignments before WHERE collapse, but a lone a=? there is kept.
  ExpectAll(
      {
          {"UPDATE t SET a = 1, b = 2, c = 3 WHERE id = 4", "update t set <columns> where id=?"},
          {"UPDATE t SET a = 1 WHERE id = 4", "update t set a=? where id=?"},
          {"UPDATE t SET a = 1", "update t set"},
      },
      kMySQL | kStripUpdateColumns);
  // For INSERT with a column list the digest ends at (...), so VALUES never appears. The SELECT
  // row shows that brackets in other statements are left alone.
  ExpectAll(
      {
          {"INSERT INTO t (a, b) VALUES (1, 2)", "insert into t (...)"},
          {"REPLACE INTO t SET a = 1, b = 2", "replace into t set <columns>"},
          {"SELECT f(a) FROM t", "select f(a) from t"},
      },
      kMySQL | kStripInsertColumns);
  // On truncate: only when the text was cut.
  settings_.SetMaxLength(30);
  // This text has 24 characters, under the limit of 30, so the on-truncate flag does nothing.
  EXPECT_EQ(Run("SELECT a, b, c, d FROM t", kMySQL | kStripSelectColumnsOnTruncate).digest, "select a, b, c, d from t");
  // Here the text passes 30 characters, so the columns are stripped. The result, "select <columns>
  // from t where", has 29 characters and fits.
  Output out = Run("SELECT a, b, c, d FROM t WHERE x = 1 AND y = 2", kMySQL | kStripSelectColumnsOnTruncate);
  EXPECT_EQ(out.digest, "select <columns> from t where");
  EXPECT_TRUE(out.truncated);
  // INSERT stop: not truncated.
  out = Run("INSERT INTO t (a, b, c, d, e, f, g, h, i, j) VALUES (1)", kMySQL | kStripInsertColumns);
  // The column list closes at character 44, past the limit of 30, but the rewrite has already
  // finished the digest.
  EXPECT_EQ(out.digest, "insert into t (...)");
  EXPECT_FALSE(out.truncated);
}

TEST_F(DigestTest, RegexpRewrites) {
  // An expression enables its rewrite by itself; the runs below pass no strip flag. Matching sees
  // the statement's literals, since the INSERT expression tells a 3 from a 4 that both digest to
  // ?.
  Regexp(Rewrite::kSelectColumns, "from big");
  Regexp(Rewrite::kInsertColumns, "(?i)values \\(3");
  ExpectAll({
      {"SELECT a, b, c, d FROM big", "select <columns> from big"},
      {"SELECT a, b, c, d FROM small", "select a, b, c, d from small"},
      {"INSERT INTO t (a) VALUES (3)", "insert into t (...)"},
      {"INSERT INTO t (a) VALUES (4)", "insert into t (a) values (?)"},
  });
  // The second row has no JOIN and no secret, so neither rewrite touches it. In the first, both
  // apply, the ON condition disappears into the table list and LIMIT is kept.
  Regexp(Rewrite::kTables, "join");
  Regexp(Rewrite::kWhere, "secret");
  ExpectAll({
      {"SELECT * FROM b JOIN a ON a.id = b.id WHERE secret = 1 AND x = 2 LIMIT 1",
       "select * from <tables: a, b> where <conditions> limit ?"},
      {"SELECT * FROM b, a WHERE x = 1 AND y = 2 AND z = 3", "select * from b, a where x=? and y=? and z=?"},
  });
  // Any regexp form keeps CASE bodies.
  EXPECT_EQ(Run("SELECT CASE WHEN a=1 THEN 2 END", kMySQL | kStripCase).digest, "select case when a=? then ? end");
}

TEST_F(DigestTest, TableAndWhereRewrites) {
  // Table names come out sorted, so b JOIN a and a JOIN b list alike, and a derived table shows as
  // "...". The FROM inside EXTRACT must not be taken for the start of a table list.
  ExpectAll(
      {
          {"SELECT * FROM b JOIN a ON a.id = b.id WHERE x = 1", "select * from <tables: a, b> where x=?"},
          {"SELECT * FROM db.t1 AS x, t2 WHERE x = 1 AND yy = 2", "select * from <tables: db> where x=? and yy=?"},
          {"SELECT * FROM (SELECT a FROM t) AS x JOIN u ON x.a = u.a WHERE y = 1",
           "select * from <tables: u, ...> where y=?"},
          {"SELECT * FROM `T1` JOIN `a` ON `a`.id = `T1`.id", "select * from <tables: a, t?>"},
          {"SELECT EXTRACT(YEAR FROM d) FROM tt JOIN uu ON tt.a = uu.a",
           "select extract(year from d) from <tables: tt, uu>"},
          {"SELECT 1", "select ?"},
      },
      kMySQL | kCollapseTables);
  // What follows matters: two conditions stay before ORDER BY but collapse at the end of the
  // statement, and a single a=? stays even there.
  ExpectAll(
      {
          {"SELECT * FROM t WHERE a = 1 AND b = 2 AND c = 3 ORDER BY c",
           "select * from t where <conditions> order by c"},
          {"SELECT * FROM t WHERE a = 1 AND b = 2 ORDER BY c", "select * from t where a=? and b=? order by c"},
          {"SELECT * FROM t WHERE a = 1 AND b = 2", "select * from t where <conditions>"},
          {"DELETE FROM t WHERE a = 1", "delete from t where a=?"},
      },
      kMySQL | kCollapseWhere);
  // A nested CASE must be matched with its own END, so the outer one folds as a whole. Without any
  // END the result stops at case~.
  ExpectAll(
      {
          {"SELECT CASE WHEN a=1 THEN 2 ELSE 3 END FROM t", "select case~end from t"},
          {"SELECT CASE a WHEN 1 THEN CASE b WHEN 2 THEN 3 END END, c", "select case~end, c"},
          {"SELECT CASE WHEN a=1", "select case~"},
      },
      kMySQL | kStripCase);
}

TEST_F(DigestTest, Tags) {
  // Carries its own flag word, as some rows need the tag digesting flags.
  struct TagCase {
    const char* in;
    uint32_t flags;
    std::vector<Tag> want;
  };
  // Names and values are lower-cased, other punctuation turns into underscores, and nested quotes
  // are peeled off: "'y'" gives y. Tags are found in unterminated comments and inside collapsed
  // lists and subqueries too.
  const TagCase cases[] = {
      {"SELECT /* app=web */ 1", kMySQL, {{"app", "web"}}},
      {"/* [Trace-Id=ABC] */ SELECT 1", kMySQL, {{"trace_id", "abc"}}},
      {"/* a='x' b=\"'y'\" c=`My/1.0` */", kMySQL, {{"a", "x"}, {"b", "y"}, {"c", "my_1_0"}}},
      {"/* a= b=2 ==c d==e */", kMySQL, {{"b", "2"}}},  // empty value, doubled separators
      {"/*=x a=b*/", kMySQL, {}},                       // separator first ends the scan
      {"/* user123=my-app x=user_deadbeef */",
       kMySQL | kDigestTagNames | kDigestTagValues,
       {{"user_", "my_"}, {"x", "user_"}}},
      {"/* user123=my-app */", kMySQL, {{"user123", "my_app"}}},
      {"/*!40101 a=b */ SELECT 1 -- c=d", kMySQL, {}},  // version and line comments
      {"SELECT 1 /* unterminated a=b", kMySQL, {{"a", "b"}}},
      {"SELECT x IN (1 /* q=1 */, 2)", kMySQL, {{"q", "1"}}},
      {"SELECT (SELECT 1 /* s=1 */)", kMySQL, {{"s", "1"}}},
  };
  for (const TagCase& c : cases) EXPECT_EQ(Run(c.in, c.flags).tags, c.want) << c.in;
}

TEST_F(DigestTest, TagListsAndDelimiters) {
  const std::vector<std::string> deny = {"app", ""};
  // Replaces the list, whereas AddDenylistedTag below extends it: after that call both app and b
  // are dropped. The empty entry does not hide b.
  settings_.SetDenylistedTags(deny);
  EXPECT_THAT(Run("/* app=1 b=2 */").tags, ElementsAre(Tag{"b", "2"}));
  settings_.AddDenylistedTag("b");
  EXPECT_THAT(Run("/* app=1 b=2 */").tags, IsEmpty());
  const std::vector<std::string> allow = {"app"};
  settings_.SetAllowlistedTags(allow);  // the allowlist wins
  EXPECT_THAT(Run("/* app=1 c=2 */").tags, ElementsAre(Tag{"app", "1"}));
  // Both lists must be emptied, otherwise the delimiter checks below would lose their tags.
  settings_.SetAllowlistedTags({});
  settings_.SetDenylistedTags({});

  const std::vector<std::string> colon = {":,"};
  // Delimiters passed with the call take effect without any change to settings_.
  EXPECT_THAT(Digest("/* a:1,b:2 */", kMySQL, colon, settings_).tags, ElementsAre(Tag{"a", "1"}, Tag{"b", "2"}));
  // Characters 1 and 3 (= and :) separate name from value; 2 and 4 (; and ,) separate tags.
  settings_.SetDelimiters("=;:,");
  EXPECT_THAT(Run("/* a=1;b:2,c=3 */").tags, ElementsAre(Tag{"a", "1"}, Tag{"b", "2"}, Tag{"c", "3"}));

  delimitersType d;
  struct DelimCase {
    const char* in;
    const char* separator;
    const char* split;
  };
  // A single = gets a space as splitter, repeated characters are reported once, and empty text is
  // accepted with both results empty.
  for (const DelimCase& c : {DelimCase{"=", "=", " "}, DelimCase{":,", ":", ","}, DelimCase{"=;:,", "=:", ";,"},
                             DelimCase{"=;=;", "=", ";"}, DelimCase{"", "", ""}}) {
    ASSERT_TRUE(d.Set(c.in)) << c.in;
    EXPECT_EQ(d.GetSeparator(), c.separator) << c.in;
    EXPECT_EQ(d.GetSplit(), c.split) << c.in;
  }
  for (const char* bad : {"abc", "abcde"}) EXPECT_EQ(d.Set(bad).error().Message(), "invalid number of delimiters");
}

// Without digesting, text is only lower-cased, trimmed in front and its punctuation replaced by
// underscores. With digesting, number and hex parts go as well: xdead1 becomes x_, while web
// stays.
TEST(NormaliseTagText, PlainAndDigesting) {
  struct C {
    const char* in;
    bool digesting;
    const char* want;
  };
  for (const C& c : {
           C{"My App/1.0", false, "my_app_1_0"},
           C{"  x", false, "x"},
           C{"user123", true, "user_"},
           C{"my-app", true, "my_"},
           C{"user_deadbeef", true, "user_"},
           C{"web", true, "web"},
           C{"cafe", true, ""},  // all hex, longer than 3
           C{"1abc", true, ""},  // starts with a digit
           C{"x:y=z", true, "x_y_z"},
           C{"xdead1", true, "x_"},
       }) {
    EXPECT_EQ(NormaliseTagText(c.in, c.digesting), c.want) << c.in;
  }
}

// Leading spaces, brackets and a version comment are skipped before the verb. It must begin with a
// letter, though an underscore may follow, as in insert_x; otherwise the verb is empty.
TEST(GetVerb, Table) {
  for (const Case& c :
       {Case{"select ?", "select"}, Case{" ((select ?)", "select"}, Case{"/*!? x */ insert_x y", "insert_x"},
        Case{"/*!? set x=? */", ""}, Case{"? x", ""}, Case{"_x", ""}, Case{"", ""}}) {
    EXPECT_EQ(GetVerb(c.in), c.want) << c.in;
  }
}

// The ids are written out so that a change to the hash, its byte order or the digest text fails
// here. FormatQueryId pads with zeros to 16 digits.
TEST(QueryId, PinnedValues) {
  EXPECT_EQ(FormatQueryId(QueryId("select ?")), "1fe1379fe2a31b8d");
  EXPECT_EQ(QueryId("select * from t where a=?"), 0xd9b02ca9e7740796u);
  EXPECT_EQ(FormatQueryId(QueryId("")), "d41d8cd98f00b204");
  EXPECT_EQ(FormatQueryId(0x1), "0000000000000001");
  Output out = Digest("INSERT INTO t (a, b) VALUES (1, 'x'), (2, 'y')", kMySQL);
  EXPECT_EQ(FormatQueryId(QueryId(out.digest)), "c128b7c8aec3d946");
}

TEST(MySQLFront, TweakedDigestMatchesWhenNotTruncated) {
  for (const char* text :
       {"SELECT * FROM t WHERE a = 1", "insert into t values (1),(2)", "/* a=b */ select 1; select 2"}) {
    const Output plain = mysql::Digest(ProcessSettings(), text);
    // These texts are far below the length limit, so lifting it must change neither digest, verb
    // nor tags.
    const Output tweaked = mysql::TweakedDigest(ProcessSettings(), text, kNoLengthLimit, 0);
    EXPECT_EQ(plain.digest, tweaked.digest) << text;
    EXPECT_EQ(plain.verb, tweaked.verb) << text;
    EXPECT_EQ(plain.tags, tweaked.tags) << text;
  }
  // Clearing kMySQL switches to the generic dialect, where a double-quoted word is a name and not
  // a literal.
  EXPECT_EQ(mysql::TweakedDigest(ProcessSettings(), "SELECT \"a\"", 0, kMySQL).digest, "select \"a\"");
}

TEST(MySQLFront, DigestsWithTheSettingsItIsGiven) {
  // Differs from the process settings in both flags and limit, so a front that ignored its
  // argument would be caught.
  Settings own;
  own.SetFlags(kMySQL | kStripSelectColumns);
  own.SetMaxLength(20);
  const std::string text = "SELECT a, b FROM t WHERE x = 1 AND y = 2";
  const Output plain = mysql::Digest(ProcessSettings(), text);
  const Output mine = mysql::Digest(own, text);
  EXPECT_FALSE(plain.truncated);
  EXPECT_TRUE(mine.truncated);
  EXPECT_NE(mine.digest, plain.digest);
  // The added flag lifts the limit of 20 for this call only; the settings are passed as const.
  EXPECT_EQ(mysql::TweakedDigest(own, text, kNoLengthLimit, 0).truncated, false);
}

TEST(MySQLFront, SensitiveData) {
  struct C {
    const char* verb;
    const char* digest;
    bool want;
  };
  // Verb and phrase must both fit: a SELECT mentioning password does not count, and "alter table
  // user" lacks the unbroken phrase "alter user".
  for (const C& c : {C{"set", "set password=?", true}, C{"set", "set x=?", false},
                     C{"alter", "alter user x identified by ?", true}, C{"alter", "alter table user", false},
                     C{"create", "create user x", true}, C{"select", "select password from t", false}}) {
    EXPECT_EQ(mysql::QueryTextMayContainSensitiveData(c.verb, c.digest), c.want) << c.digest;
  }
}

// Hostile input: the digest never exceeds the limit, and nothing reads past the text (the
// sanitizers watch).
TEST_F(DigestTest, HostileInput) {
  std::string nested;
  // 5000 copies of 8 characters make 40000, below the default limit, so the full nesting depth is
  // scanned and not cut off.
  for (int i = 0; i < 5000; ++i) nested += "(SELECT ";
  std::string parens(100000, '(');
  std::string big = "SELECT " + std::string(1 << 20, 'a');
  std::string binary;
  // 7919 is odd, so the product modulo 256 runs through every byte value once per 256 steps, 16
  // times in all.
  for (int i = 0; i < 4096; ++i) binary += char(i * 7919 % 256);
  // kNoLengthLimit is masked out so that the size check below also applies to this combination.
  const uint32_t everything = 0x1FFFFE2u & ~kNoLengthLimit;
  for (uint32_t flags : {kMySQL, kMySQL | kNoLengthLimit, everything, kCollectComments}) {
    for (const std::string& text :
         {nested, parens, big, binary, std::string("'\\"), std::string("/*"), std::string("x'"), std::string("`")}) {
      const Output out = Run(text, flags);
      if (!(flags & kNoLengthLimit)) {
        EXPECT_LE(out.digest.size(), settings_.MaxLength());
      }
    }
  }
  // With no limit the long word survives whole: a is a hex digit, but there is no decimal digit to
  // make it collapse. The size is 7 + 1048576 on both sides.
  EXPECT_EQ(Run(big, kMySQL | kNoLengthLimit).digest.size(), big.size());
}

TEST(Options, ConfigureAndErrors) {
  Settings s;
  Options o;
  o.stripSelectColumns = "on-truncate";
  o.digestTags = "both";
  // The option is inverted in the flag word: false sets kKeepHexInNames.
  o.digestHexInObjectNames = false;
  o.maxDigestLength = -1;
  EXPECT_TRUE(Configure(o, s));
  EXPECT_EQ(s.Flags(), kMySQL | kStripSelectColumnsOnTruncate | kDigestTagNames | kDigestTagValues | kKeepHexInNames);
  EXPECT_EQ(s.MaxLength(), 65000u);

  struct C {
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*set)(Options&);
    const char* want;
  };
  const C cases[] = {
      {[](Options& o) { o.stripColumnsRegexp = "("; }, "Invalid strip-columns-regexp regexp \"(\" : missing ): ("},
      {[](Options& o) { o.stripColumnsRegexpUpdate = "a["; },
       "Invalid strip-columns-regexp-update regexp \"a[\" : missing ]: ["},
      {[](Options& o) { o.collapseTablesRegexpSelect = "*"; },
       "Invalid collapse-tables-regexp-select regexp \"*\" : no argument for repetition operator: *"},
      {[](Options& o) { o.collapseWhereCondRegexp = "("; },
       "Invalid collapse-where-condition-regexp regexp \"(\" : missing ): ("},
      {[](Options& o) { o.digestProtectRegexp = "("; }, "Invalid digest-protect-regexp regexp \"(\" : missing ): ("},
      {[](Options& o) { o.stripCase = "sometimes"; }, "invalid value \"sometimes\" for strip-case"},
      {[](Options& o) { o.tagDelimiters = "abc"; }, "invalid number of delimiters"},
  };
  for (const C& c : cases) {
    // Fresh defaults for each row, so the one bad option is the only possible cause of the error.
    Options bad;
    c.set(bad);
    const base::Status status = Configure(bad, s);
    // ASSERT stops the test here, because the next line reads an error that exists only on
    // failure.
    ASSERT_FALSE(status) << c.want;
    EXPECT_EQ(status.error().Message(), c.want);
  }
  const std::string verbs[] = {"delete"};
  EXPECT_EQ(SetColumnStripRegexp(s, "x", verbs).error().Message(), "unsupported verb: delete");
  EXPECT_EQ(ChoiceFlags("trigger-flags", "both").value(), 0x1002A0u);
}

TEST_F(DigestTest, ProtectExpression) {
  // The expression has to cover the whole word: Shard_V12 is kept in lower case, but shard_v3x1
  // matches only as far as shard_v3 and becomes shard_v3x?.
  ASSERT_TRUE(SetPreserveLiteralRegexp(settings_, "(?i)[a-z]+_v[0-9]+"));
  ExpectAll({
      {"SELECT * FROM Shard_V12 JOIN t12", "select * from shard_v12 join t?"},
      {"SELECT `shard_v3x1`", "select shard_v3x?"},
  });
  // "*" would not compile as a regexp and is handled as a special value. It keeps T12 and TRUE,
  // while quoted strings still become ?.
  ASSERT_TRUE(SetPreserveLiteralRegexp(settings_, "*"));
  ExpectAll({{"SELECT * FROM T12 WHERE a = TRUE AND b = 'x1'", "select * from t12 where a=true and b=?"}});
}

}  // namespace
}  // namespace digest
