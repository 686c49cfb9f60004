#include "zarn-agents/options/processing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace options {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// A valid identity, so that only the option under test decides.
Values validValues() {
  Values v;
  v.host_id = 42;
  v.api_token = "token";
  return v;
}

// Both values missing must give status 1 rather than 3, which pins the order of the checks. The
// exit status of the accepted row is not compared.
TEST(CheckIdentityTest, RequiresHostIdThenApiToken) {
  struct Case {
    uint64_t host_id;
    std::string api_token;
    std::string message;  // empty: accepted
    int64_t exit_status;
  } cases[] = {
      {0, "", "host-id flag required.", 1},  // host-id is checked first
      {0, "token", "host-id flag required.", 1},
      {7, "", "api-token flag required.", 3},
      {7, "token", "", 0},
  };
  for (const Case& c : cases) {
    Values v;
    v.host_id = c.host_id;
    v.api_token = c.api_token;
    base::Status status = CheckIdentity(v);
    if (c.message.empty()) {
      EXPECT_TRUE(status.has_value()) << c.host_id;
    } else {
      ASSERT_FALSE(status.has_value()) << c.host_id;
      EXPECT_EQ(status.error().Message(), c.message);
      EXPECT_EQ(status.error().Code(), c.exit_status);
    }
  }
}

// Covers both rules and their interplay: in the second row 100000 is cut to 63488, and 16384,
// though valid by itself, must then follow it up. The last row has the limit itself and one above
// it.
TEST(ClampTest, SampleLengths) {
  struct Case {
    int sample, important;
    int want_sample, want_important;
  } cases[] = {
      {4096, 16384, 4096, 16384},     // defaults stay
      {100000, 16384, 63488, 63488},  // too long: cut, then important raised to it
      {4096, 100, 4096, 4096},        // important raised to the sample length
      {0, -1, 63488, 63488},          // non-positive lengths mean the largest
      {63488, 63489, 63488, 63488},
  };
  for (const Case& c : cases) {
    Values v;
    v.max_sample_length = c.sample;
    v.max_important_sample_length = c.important;
    ClampSampleLengths(v);
    EXPECT_EQ(v.max_sample_length, c.want_sample) << c.sample << "/" << c.important;
    EXPECT_EQ(v.max_important_sample_length, c.want_important) << c.sample << "/" << c.important;
  }
}

// Tests both edges of the range: 1 and 65000 pass unchanged, while 0 and 65001 become 65000.
TEST(ClampTest, DigestLength) {
  const std::pair<int, int> cases[] = {
      {0, 65000}, {-1, 65000}, {70000, 65000}, {65000, 65000}, {65001, 65000}, {1, 1}, {2048, 2048},
  };
  for (auto [in, want] : cases) EXPECT_EQ(ClampDigestLength(in), want) << in;
}

// The two error texts differ on purpose of the comparison: the log type appears bare after a small
// "illegal", the sync mode quoted after a capital "Illegal". "Merge" shows that case matters.
TEST(CheckChoicesTest, LogTypeAndTagsSyncMode) {
  for (std::string_view ok : {"file", "stderr", "syslog"}) EXPECT_TRUE(CheckLogType(ok)) << ok;
  EXPECT_EQ(CheckLogType("journal").error().Message(), "illegal value for --log-type: journal");
  EXPECT_EQ(LogRotationBytes(50), 50000000);

  for (std::string_view ok : {"merge", "mirror"}) EXPECT_TRUE(CheckTagsSyncMode(ok)) << ok;
  EXPECT_EQ(CheckTagsSyncMode("Merge").error().Message(), "Illegal value for --tags-sync-mode: \"Merge\"");
}

// A scheme gets no special treatment: "unix:" is an ordinary first element, so the three slashes
// behind it become one. In "../a/.." the last element removes only the a, and the leading ".."
// survives.
TEST(PathTest, CleanPath) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"unix:///run/a//x.sock", "unix:/run/a/x.sock"},
      {"/a/./b/../c/", "/a/c"},
      {"/../a", "/a"},  // never above the root
      {"../a/..", ".."},
      {"", "."},
      {"a//b", "a/b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// In the last row the run directory ends in a slash and the rest starts with one; the join gives
// "/var/run/bm///../sock", and cleaning drops bm together with the "..".
TEST(PathTest, ExpandRunDir) {
  struct Case {
    std::string_view uri, run_dir, want;
  } cases[] = {
      {"{RUNDIR}/bm-aggregator/ipc.gob", "/var/run/brindlemoss", "/var/run/brindlemoss/bm-aggregator/ipc.gob"},
      {"unix://{RUNDIR}/x.sock", "/run/a", "unix:/run/a/x.sock"},
      {"127.0.0.1:8034", "/run/a", "127.0.0.1:8034"},         // no placeholder: unchanged
      {"{RUNDIR}/{RUNDIR}", "/r", "/r/{RUNDIR}"},             // only the first is replaced
      {"{RUNDIR}/../sock", "/var/run/bm/", "/var/run/sock"},  // cleaned after joining
  };
  for (const Case& c : cases) EXPECT_EQ(ExpandRunDir(c.uri, c.run_dir), c.want) << c.uri;
}

// "123,456" lacks the space of the separator, so it is read whole and stops at the comma in either
// base. The out-of-range row fails as decimal because of its f, then needs more than 64 bits as
// hexadecimal. In "1, zz, 2" the 2 is never reached.
TEST(SampleTextWhitelistTest, ReadsIdsUntilFirstBadPiece) {
  struct Case {
    std::string_view text;
    std::vector<uint64_t> ids;
    std::string error;
  } cases[] = {
      {"", {}, ""},
      {"123, 00000000000000ff", {123, 255}, ""},                                  // 16 characters: always hexadecimal
      {"123,456", {}, "strconv.ParseUint: parsing \"123,456\": invalid syntax"},  // one piece
      {"0, ab", {0, 0xab}, ""},  // zero and non-decimal pieces fall back to hexadecimal
      {"1, zz, 2", {1}, "strconv.ParseUint: parsing \"zz\": invalid syntax"},
      {"10000000000000000f", {}, "strconv.ParseUint: parsing \"10000000000000000f\": value out of range"},
      {"-1", {}, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SampleTextWhitelist got = ParseSampleTextWhitelist(c.text);
    EXPECT_EQ(got.ids, c.ids) << c.text;
    EXPECT_EQ(got.error, c.error) << c.text;
  }
}

TEST(DeriveTest, DefaultsGiveTheDocumentedValues) {
  Values v = validValues();
  digest::Settings normaliser;
  auto d = Derive(v, normaliser);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_THAT(v.aggr_uri.items, ElementsAre("/var/run/brindlemoss/bm-aggregator/ipc.gob", "127.0.0.1:8034"));
  EXPECT_EQ(d->query_comment_prefix, "/*bmopts=sampleexplain*/ ");
  EXPECT_EQ(d->guard, (RobustGuardSettings{1, std::chrono::seconds(5), true, {}}));
  EXPECT_EQ(v.max_digest_length, 2048);
  EXPECT_EQ(d->comment_restriction, CommentRestriction::kNone);
  EXPECT_FALSE(d->sample_text_to_gateway);
  EXPECT_TRUE(d->notes.empty());
  EXPECT_FALSE(v.disable_db_metrics || v.disable_user_metrics || v.disable_caller_metrics);
}

TEST(DeriveTest, RewritesOptionsInPlace) {
  Values v = validValues();
  ASSERT_TRUE(v.tag_delimiters.Set(":;"));
  ASSERT_TRUE(v.aggr_uri.Set("unix://{RUNDIR}/x.sock"));
  v.run_dir = "/run/a";
  v.credentials_file = "/etc/creds/%t-%h.json";
  v.max_digest_length = -1;
  v.robust_rate = 2.5;
  v.robust_timeout = std::chrono::seconds(30);
  v.sample_text_whitelist = "123, 00000000000000ff";
  ASSERT_TRUE(v.tag_denylist.Set("db,user"));
  v.query_comment_pattern = "*";
  digest::Settings normaliser;
  auto d = Derive(v, normaliser);
  ASSERT_TRUE(d.has_value()) << d.error().Message();

  EXPECT_THAT(v.aggr_uri.items, ElementsAre("unix:/run/a/x.sock"));
  EXPECT_EQ(v.credentials_file, "/etc/creds/mysql-42.json");
  EXPECT_EQ(v.max_digest_length, 65000);
  EXPECT_EQ(d->query_comment_prefix, "/*bmopts:sampleexplain*/ ");
  EXPECT_EQ(d->guard.rate_limit, 2.5);
  EXPECT_EQ(d->guard.timeout, std::chrono::seconds(30));
  EXPECT_THAT(d->sample_text_whitelist, ElementsAre(123u, 255u));
  EXPECT_EQ(d->comment_restriction, CommentRestriction::kAny);
  EXPECT_TRUE(v.disable_db_metrics);
  EXPECT_TRUE(v.disable_user_metrics);
  EXPECT_FALSE(v.disable_caller_metrics);
  EXPECT_THAT(d->notes, ElementsAre(Note{Note::Level::kInfo, "Disabling 'db' query tag metrics"},
                                    Note{Note::Level::kInfo, "Disabling 'user' query tag metrics"}));
}

TEST(DeriveTest, NotesInOrder) {
  Values v = validValues();
  v.sample_text_whitelist = "123,456";
  ASSERT_TRUE(v.tag_denylist.Set("origin"));
  v.disable_sampling = true;
  digest::Settings normaliser;
  auto d = Derive(v, normaliser);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_TRUE(v.disable_caller_metrics);
  EXPECT_THAT(d->notes,
              ElementsAre(Note{Note::Level::kWarn,
                               "Ignoring sample-text-whitelist due to error: strconv.ParseUint: parsing "
                               "\"123,456\": invalid syntax"},
                          Note{Note::Level::kInfo, "Disabling 'origin' query tags metrics"},
                          Note{Note::Level::kInfo, "Sampling is disabled: Samples will not be sent to the API"}));
}

TEST(DeriveTest, SamplingPolicyMessage) {
  struct Case {
    bool disable_sampling, disable_text, dyn;
    std::string gateway;
    std::string want;
  } cases[] = {
      {true, true, true, "https://gw", "Sampling is disabled by default but can be runtime-enabled"},
      {true, false, false, "", "Sampling is disabled: Samples will not be sent to the API"},
      {false, true, true, "https://gw", "Sample text is disabled by default but can be runtime-enabled"},
      {false, true, false, "",
       "Sample text is disabled: Samples will have text stripped before they are sent to the API"},
      {false, false, false, "https://gw", "Sample text will be sent to Security Gateway at https://gw"},
      {false, false, true, "", ""},  // nothing to say
  };
  for (const Case& c : cases) {
    Values v = validValues();
    v.disable_sampling = c.disable_sampling;
    v.disable_sampling_text = c.disable_text;
    v.dyn_sample_text = c.dyn;
    v.security_gateway = c.gateway;
    EXPECT_EQ(SamplingPolicyMessage(v), c.want) << c.want;
    digest::Settings normaliser;
    auto d = Derive(v, normaliser);
    ASSERT_TRUE(d.has_value());
    // Whatever the policy, a configured gateway takes the texts: they may be switched on later.
    EXPECT_EQ(d->sample_text_to_gateway, !c.gateway.empty()) << c.want;
  }
}

TEST(DeriveTest, BadExpressionsAreFatal) {
  struct Case {
    std::string Values::*option;
    std::string pattern;
    std::string message_prefix;  // followed by the compiler's error
  } cases[] = {
      {&Values::strip_columns_regexp, "(", "Invalid strip-columns-regexp regexp \"(\" : "},
      {&Values::strip_columns_regexp_insert, "a[", "Invalid strip-columns-regexp-insert regexp \"a[\" : "},
      {&Values::strip_columns_regexp_select, "*x", "Invalid strip-columns-regexp-select regexp \"*x\" : "},
      {&Values::strip_columns_regexp_update, "(?<", "Invalid strip-columns-regexp-update regexp \"(?<\" : "},
      {&Values::digest_protect_regexp, "\\", "Invalid digest-protect-regexp regexp \"\\\\\" : "},
      {&Values::query_comment_pattern, "(x", "Invalid query-comment-pattern regexp \"(x\" : "},
      {&Values::query_whitelist_pattern, "(", "Invalid whitelist pattern: "},
      {&Values::query_blacklist_pattern, "[", "Invalid blacklist pattern: "},
  };
  for (const Case& c : cases) {
    Values v = validValues();
    v.*c.option = c.pattern;
    digest::Settings normaliser;
    auto d = Derive(v, normaliser);
    ASSERT_FALSE(d.has_value()) << c.message_prefix;
    EXPECT_THAT(d.error().Message(), StartsWith(c.message_prefix));
    EXPECT_GT(d.error().Message().size(), c.message_prefix.size()) << "the compile error is missing";
    EXPECT_EQ(d.error().Code(), 1);
  }
}

TEST(DeriveTest, ProtectEverythingIsNotAnExpression) {
  Values v = validValues();
  v.digest_protect_regexp = "*";
  digest::Settings normaliser;
  EXPECT_TRUE(Derive(v, normaliser).has_value());
}

// A rejected Set must leave the old value in place. A single character comes back with a space
// behind it, so the text keeps two characters.
TEST(DelimitersTest, FollowTheNormaliser) {
  Delimiters d;
  EXPECT_EQ(d.String(), "= ");
  EXPECT_EQ(d.Set("abc").error().Message(), "invalid number of delimiters");
  EXPECT_EQ(d.String(), "= ");
  ASSERT_TRUE(d.Set(":"));
  EXPECT_EQ(d.String(), ": ");
}

TEST(DeriveTest, ConfiguresTheNormaliser) {
  Values v = validValues();
  v.max_digest_length = 70000;
  ASSERT_TRUE(v.digest_stopwords.Set("limit"));
  ASSERT_TRUE(v.tag_allowlist.Set("app"));
  v.strip_columns_regexp_select = "^select";
  digest::Settings settings;
  // ConfigureDigestNormaliser does not clamp, so the test does what Derive does beforehand: 70000
  // becomes 65000.
  v.max_digest_length = ClampDigestLength(v.max_digest_length);
  ASSERT_TRUE(ConfigureDigestNormaliser(v, settings));
  EXPECT_EQ(settings.MaxLength(), 65000u);
  EXPECT_THAT(settings.Stopwords(), ElementsAre("limit"));
  EXPECT_EQ(settings.Delimiters(), "= ");
  EXPECT_TRUE(settings.TagAllowed("app"));
  EXPECT_FALSE(settings.TagAllowed("uuid"));
  EXPECT_NE(settings.RewriteRegexp(digest::Rewrite::kSelectColumns), nullptr);
  // The select expression must not spill over to another verb, so the insert slot has to stay
  // empty.
  EXPECT_EQ(settings.RewriteRegexp(digest::Rewrite::kInsertColumns), nullptr);
}

}  // namespace
}  // namespace options
