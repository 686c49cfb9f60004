/*
 * Runs the option registry through its public calls with made-up arguments, environment and
 * parameter store, so results don't depend on the real process. The fixture binds variables to a
 * registry, and its Parse helper swaps in the inputs and an output buffer before the real parse.
 * Checks then read the bound variables, an option's reported value and source, or the exact error
 * text. Some tests parse repeatedly on one registry: a new parse forgets which sources claimed
 * options, but the variables keep their values.
 */
#include "zarn-config/config.h"

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Answers in place of a real parameter store. It records the prefixes before choosing the outcome,
// so they can be checked after a failure too, and a set error replaces the values.
class FakeParameterStore : public ParameterStore {
 public:
  base::Result<std::map<std::string, std::string>> ReadParameters(const std::vector<std::string>& prefixes) override {
    prefixes_read = prefixes;
    if (error) return base::Err(*error);
    return values;
  }

  std::map<std::string, std::string> values;
  std::optional<std::string> error;
  std::vector<std::string> prefixes_read;
};

// The fixture declares a small agent option set over a private directory of config files.
class ConfigTest : public ::testing::Test {
 protected:
  ConfigTest() {
    // mkdtemp rewrites the X characters in place, so the template has to be a writable array, not
    // a string literal. dir_ must be filled before Reset, which builds the default file path from
    // it.
    char tmpl[] = "/tmp/config_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Reset();
  }

  // Reset starts over with a new registry and variables at their defaults.
  void Reset() {
    // The variables go back to their defaults before anything is bound, because Add takes an
    // option's default text from its variable at that moment.
    vars_ = Vars{};
    cfg_ = std::make_unique<Config>();
    cfg_->Name = "bm-test";
    cfg_->Version = "1.2.3";
    cfg_->BuildVersion = "build 7";
    cfg_->EnvPrefix = "BM";
    // Init makes this path the default of config-file, so it is set first. Nothing creates the
    // file, so a parse that names no file gets no values from one.
    cfg_->ConfigFile = dir_ + "/absent-default.conf";
    cfg_->Init();
    cfg_->Add(&vars_.log_level, "log-level", "Log level");
    cfg_->Add(&vars_.api_token, "api-token", "Service API token");
    cfg_->Add(&vars_.tags, "tags", "Tags");
    cfg_->Add(&vars_.interval, "interval", "Collection interval");
    cfg_->Add(&vars_.max_tag_slots, "max-tag-slots", "Tag slots");
    cfg_->Add(&vars_.debug, "debug", "Debug mode");
    cfg_->Add(&vars_.region, "region", "Cloud region");
  }
  ~ConfigTest() override { std::filesystem::remove_all(dir_); }

  // File writes content to a file in the private directory and gives its path.
  std::string File(const std::string& name, const std::string& content) {
    std::string path = dir_ + "/" + name;
    // The unnamed stream is closed at the end of this statement, so the content is on disk before
    // the path is used.
    std::ofstream(path) << content;
    return path;
  }

  // Replaces the whole process on each call, so nothing from an earlier argument list or
  // environment carries over. Calling the registry's Parse without a list makes the arguments
  // count as source "cmdline".
  base::Result<ParseOutcome> Parse(std::vector<std::string> args, std::vector<std::string> env = {}) {
    cfg_->SetProcess(Process{std::move(args), std::move(env), &out_});
    return cfg_->Parse();
  }

  void UseStore(FakeParameterStore* store) {
    cfg_->SetParameterStoreFactory([store]() -> base::Result<std::unique_ptr<ParameterStore>> {
      auto wrapper = std::make_unique<ForwardingStore>();
      wrapper->target = store;
      return wrapper;
    });
  }

  // Current gives "value@source" of an option.
  std::string Current(const std::string& name) {
    CurrentOption o = cfg_->CurrentConfig().at(name);
    return o.Value + "@" + o.Source;
  }

  // The registry owns this wrapper while the fake stays with the test, which can then inspect it.
  // Calls go through the pointer, so an error set on the fake later still takes effect. The fake
  // has to outlive the parses that read it.
  struct ForwardingStore : ParameterStore {
    base::Result<std::map<std::string, std::string>> ReadParameters(const std::vector<std::string>& prefixes) override {
      return target->ReadParameters(prefixes);
    }
    FakeParameterStore* target;
  };

  struct Vars {
    int log_level = 4;
    std::string api_token;
    StringSlice tags;
    std::chrono::nanoseconds interval = std::chrono::seconds(15);
    uint64_t max_tag_slots = 1000;
    bool debug = false;
    std::string region;
  };

  std::string dir_;
  int secret_port_ = 0;
  std::ostringstream out_;
  Vars vars_;
  // Declared last so that it is destroyed first: the registry points into vars_ and at
  // secret_port_, and its process holds the address of out_.
  std::unique_ptr<Config> cfg_;
};

// Rows give the state of log-level or the whole error text. "4@" is the default 4 with no source:
// parsing ended at "x", "--" or "-" before it reached -log-level=3. One or two leading dashes are
// accepted, three are a syntax error.
TEST_F(ConfigTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "value@source" of log-level, or the error
  } cases[] = {
      {{"-log-level", "6", "--log-level=5"}, "5@cmdline"},  // the later one wins
      {{"-debug", "-log-level=3"}, "3@cmdline"},            // a boolean stands alone
      {{"x", "-log-level=3"}, "4@"},                        // stops at a non-option
      {{"--", "-log-level=3"}, "4@"},
      {{"-", "-log-level=3"}, "4@"},
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-log-level"}, "flag needs an argument: -log-level"},
      {{"-log-level=abc"}, R"(invalid value "abc" for flag -log-level: parse error)"},
      {{"-debug=maybe"}, R"(invalid value "maybe" for flag -debug: parse error)"},
      {{"---log-level=1"}, "bad flag syntax: ---log-level=1"},
      {{"-=1"}, "bad flag syntax: -=1"},
  };
  for (const Case& c : cases) {
    // A parse does not put variables back to their defaults. Without a new registry the third row
    // would find the 3 left by the second instead of 4.
    Reset();
    base::Result<ParseOutcome> got = Parse(c.args);
    EXPECT_EQ(got ? Current("log-level") : got.error().Message(), c.want) << c.args[0];
  }
}

// An option given empty text counts as taken, yet is reported without a source. Both "from-env"
// and "from-api" are passed over, and the report is "@": empty value, empty source.
TEST_F(ConfigTest, EmptyTextOnCommandLineClaimsNoSourceButBlocksLaterOnes) {
  ASSERT_TRUE(Parse({"-api-token="}, {"BM_API_TOKEN=from-env"}));
  EXPECT_EQ(Current("api-token"), "@");
  cfg_->SetMultipleWithSource("api", {{"api-token", "from-api"}});
  EXPECT_EQ(vars_.api_token, "");
}

// Offers the same options through several sources and checks which one wins. For interval the
// first file says 30s, the second 1m and the store 5s, so 30s stays. The store's prefix comes from
// the environment, which works because the store is read after it.
TEST_F(ConfigTest, SourcePrecedence) {
  std::string first = File("first.conf", R"({"log-level": 2, "api-token": "file", "interval": "30s"})");
  std::string second = File("second.conf", R"({"interval": "1m", "tags": "x,y", "debug": true})");
  FakeParameterStore store;
  store.values = {{"tags", "ps"}, {"max-tag-slots", "9"}, {"interval", "5s"}};
  UseStore(&store);

  ASSERT_TRUE(Parse({"-log-level=6", "-config-file=" + first + "," + second},
                    {"BM_LOG_LEVEL=5", "BM_API_TOKEN=env", "BM_PARAMETER_STORE_PREFIX=/agents"}));
  // Comes after the parse because it fills only unclaimed options: max-tag-slots keeps the store's
  // 9, region becomes "eu", and the undeclared "x" is dropped silently.
  cfg_->SetMultipleWithSource("api", {{"max-tag-slots", "10"}, {"region", "eu"}, {"x", "1"}});

  struct Case {
    const char* option;
    const char* want;
  } cases[] = {
      {"log-level", "6@cmdline"},  // over environment and file
      {"api-token", "env@environ"},
      {"interval", "30s@cfgfile"},  // the first file wins
      {"tags", "x,y@cfgfile"},
      {"debug", "true@cfgfile"},
      {"max-tag-slots", "9@awsps"},
      {"region", "eu@api"},  // the API only fills what is still at its default
      {"parameter-store-prefix", "/agents@environ"},
      {"help", "false@"},
  };
  for (const Case& c : cases) EXPECT_EQ(Current(c.option), c.want) << c.option;
  EXPECT_THAT(store.prefixes_read, ElementsAre("/agents"));
}

// A JSON member is turned into text before the option reads it, and the rows pin that text. A bare
// 2000000 becomes "2e+06", which an integer option refuses, while the quoted form passes. Inside a
// list 1000000 keeps its digits. Object members come out sorted by key, and null becomes "<nil>".
TEST_F(ConfigTest, ConfigFileMembers) {
  struct Case {
    const char* content;
    const char* option;
    std::string want;  // the option's value, or the error after "config file <path>: "
  } cases[] = {
      {R"({"max-tag-slots": 2000000})", "max-tag-slots",
       R"(invalid value "2e+06" for flag -max-tag-slots: parse error)"},
      {R"({"max-tag-slots": "2000000"})", "max-tag-slots", "2000000"},
      {R"({"unknown": 1, "log-level": 3})", "log-level", "3"},
      {R"({"api-token": ["a", 1, true, null, 1000000]})", "api-token", "[a 1 true <nil> 1000000]"},
      {R"({"api-token": {"b": 0.5, "a": "x"}})", "api-token", "map[a:x b:0.5]"},
      {R"({"api-token": null})", "api-token", "<nil>"},
      {R"({"log-level": [1]})", "log-level", R"(invalid value "[1]" for flag -log-level: parse error)"},
      {R"({"tags": ","})", "tags", R"(invalid value "," for flag -tags: empty list)"},
      {R"([1])", "log-level", "not a JSON object"},
      {R"({"api-token": [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]})", "api-token",
       "values nested deeper than 32 levels"},
  };
  for (const Case& c : cases) {
    Reset();
    std::string path = File("member.conf", c.content);
    base::Result<ParseOutcome> got = Parse({"-config-file", path});
    std::string result = got ? cfg_->CurrentConfig().at(c.option).Value : got.error().Message();
    std::string want = c.want;
    if (!got) want = "config file " + path + ": " + want;
    EXPECT_EQ(result, want) << c.content;
  }
  // A syntax error names its place, never the text around it: that may be the token.
  std::string bad = File("bad.conf", "{\"log-level\": 3, \"api-token\": \"s3cr3t-token");
  // The content is 43 bytes long and ends inside the token's string, so the error is placed at
  // byte 44, one past the end.
  EXPECT_EQ(Parse({"-config-file=" + bad}).error().Message(),
            "config file " + bad + ": invalid JSON: syntax error at byte 44");
}

// A path named on the command line or in the environment must be readable unless
// config-file-strict is false, while the built-in default may be missing. A directory can be
// opened but not read as a file, hence "read" rather than "open" in its message.
TEST_F(ConfigTest, UnreadableConfigFiles) {
  std::string missing = dir_ + "/missing.conf";
  // The 1048576 letters plus 14 bytes of JSON around them make 1048590 bytes, just over the limit
  // named in the expected error.
  std::string huge = File("huge.conf", "{\"region\": \"" + std::string(1 << 20, 'x') + "\"}");
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string want;  // the error, or "" for success
  } cases[] = {
      {{"-config-file=" + missing}, {}, "open " + missing + ": No such file or directory"},
      {{}, {"BM_CONFIG_FILE=" + missing}, "open " + missing + ": No such file or directory"},
      {{"-config-file=" + dir_}, {}, "read " + dir_ + ": Is a directory"},
      {{"-config-file=" + huge}, {}, "read " + huge + ": larger than 1048576 bytes"},
      {{"-config-file=" + missing, "-config-file-strict=false"}, {}, ""},
      {{"-config-file=" + dir_, "-config-file-strict=false"}, {}, ""},
      {{}, {}, ""},                 // the built-in default may be absent
      {{"-config-file="}, {}, ""},  // no files at all
  };
  for (const Case& c : cases) {
    Reset();
    base::Result<ParseOutcome> got = Parse(c.args, c.env);
    EXPECT_EQ(got ? "" : got.error().Message(), c.want) << c.args.size();
  }
}

TEST_F(ConfigTest, Environment) {
  // The name ends at the first "=", so "a=b" survives as a value, and an empty value is kept.
  // Dropped are BMX_Y, which lacks "BM_", the entry without "=", and bm_debug, because the prefix
  // is matched by case although the rest is lower-cased.
  EXPECT_EQ(cfg_->Normalize({"BM_LOG_LEVEL=6", "BM_API_TOKEN=a=b", "BMX_Y=1", "OTHER=2", "BM_NO_VALUE", "bm_debug=1",
                             "BM_Max_Tag_SLOTS="}),
            (std::map<std::string, std::string>{{"log-level", "6"}, {"api-token", "a=b"}, {"max-tag-slots", ""}}));

  // An unknown name may belong to another program: it is left alone.
  ASSERT_TRUE(Parse({}, {"BM_UNKNOWN=1", "BM_DEBUG=1"}));
  EXPECT_EQ(Current("debug"), "true@environ");

  // The prefix is read at parse time, so a change after Init counts. Since a variable's name ends
  // at the first "=", this prefix could never match; the parse reports it even with an empty
  // environment.
  cfg_->EnvPrefix = "B=M";
  EXPECT_EQ(Parse({}).error().Message(), "invalid character in environment prefix: '='");
}

TEST_F(ConfigTest, RefusedEnvironmentValueNamesTheVariable) {
  cfg_->Add(&secret_port_, "secret-port", "A sensitive number");
  cfg_->MarkSensitive({"secret-port"});
  struct Case {
    std::string entry;
    std::string want;
  } cases[] = {
      {"BM_LOG_LEVEL=verbose",
       R"(environment variable BM_LOG_LEVEL: invalid value "verbose" for flag -log-level: parse error)"},
      {"BM_MAX_TAG_SLOTS=-1",
       R"(environment variable BM_MAX_TAG_SLOTS: invalid value "-1" for flag -max-tag-slots: parse error)"},
      // The value of a sensitive option is never shown.
      {"BM_SECRET_PORT=hunter2",
       "environment variable BM_SECRET_PORT: invalid value for flag -secret-port: parse error"},
  };
  // The rows share one registry, because Reset would build a new one without secret-port.
  for (const Case& c : cases) {
    base::Result<ParseOutcome> got = Parse({}, {c.entry});
    EXPECT_EQ(got ? "parsed" : got.error().Message(), c.want);
  }
  // The command line keeps a secret out of its message too.
  EXPECT_EQ(Parse({"-secret-port=hunter2"}).error().Message(), "invalid value for flag -secret-port: parse error");
}

// The limit is held by the bound value, so every source meets it. The defaults 10, 5 minutes and 1
// lie above their minimums, since Add stops the program otherwise.
TEST_F(ConfigTest, MinimumIsRefusedFromEverySource) {
  int conns = 10;
  std::chrono::nanoseconds ttl = std::chrono::minutes(5);
  double rate = 1;
  cfg_->Add(&conns, "conns", "Connections", AtLeast{1});
  cfg_->Add(&ttl, "ttl", "Time to live", AtLeast{std::chrono::nanoseconds(0)});
  cfg_->Add(&rate, "rate", "Rate", AtLeast{0.0});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string config;  // content of a configuration file, when not empty
    std::string want;    // the error, or "" for success
  } cases[] = {
      {{"-conns=1", "-ttl=0s", "-rate=0"}, {}, "", ""},  // the minimum itself is fine
      {{"-conns=0"}, {}, "", R"(invalid value "0" for flag -conns: below the minimum 1)"},
      {{"-ttl=-1s"}, {}, "", R"(invalid value "-1s" for flag -ttl: below the minimum 0s)"},
      {{"-rate=-0.5"}, {}, "", R"(invalid value "-0.5" for flag -rate: below the minimum 0)"},
      {{},
       {"BM_CONNS=-3"},
       "",
       R"(environment variable BM_CONNS: invalid value "-3" for flag -conns: below the minimum 1)"},
      {{}, {}, R"({"conns": 0})", R"(invalid value "0" for flag -conns: below the minimum 1)"},
  };
  // The first row sets conns to 1 from the command line, and the variable keeps that 1 through the
  // refusals. BM_CONNS=-3 still reaches the option in a later row, because each parse starts with
  // no option claimed.
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    if (!c.config.empty()) args.push_back("-config-file=" + File("min.conf", c.config));
    const int before = conns;
    base::Result<ParseOutcome> got = Parse(args, c.env);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
    } else {
      // Only the end is compared, since an error from a file starts with its path in the temporary
      // directory.
      EXPECT_THAT(got ? "parsed" : got.error().Message(), ::testing::EndsWith(c.want));
      EXPECT_EQ(conns, before);  // a refused value leaves the variable alone
    }
  }
  // A later source whose errors are not reported cannot go below it either.
  cfg_->SetMultipleWithSource("api", {{"conns", "0"}});
  EXPECT_EQ(conns, 1);
}

// Goes from no client, to a working store, to a failing one. Failing to create or read the store
// ends the parse with an error, while a bad value inside it is skipped, unlike one from the
// environment or a file.
TEST_F(ConfigTest, ParameterStore) {
  // Without a client, a prefix (here learned from a file) fails the parse.
  std::string file = File("ps.conf", R"({"parameter-store-prefix": "/a,/b"})");
  EXPECT_EQ(Parse({"-config-file", file}).error().Message(),
            R"(failed to create ssm client for parameter-store-prefix "/a,/b": )"
            "no parameter store support in this program");

  FakeParameterStore store;
  store.values = {{"log-level", "bad"}, {"region", "us-east-1"}, {"debug", "true"}};
  UseStore(&store);
  // The file's "/a,/b" is split at the comma into two prefixes. The command line claims debug
  // first, so the store's "true" does not reach it.
  ASSERT_TRUE(Parse({"-config-file", file, "-debug=false"}));
  EXPECT_THAT(store.prefixes_read, ElementsAre("/a", "/b"));
  EXPECT_EQ(Current("region"), "us-east-1@awsps");
  EXPECT_EQ(Current("log-level"), "4@");  // a bad value is ignored
  EXPECT_EQ(Current("debug"), "false@cmdline");

  store.error = "RequestError: send request failed";
  EXPECT_EQ(Parse({"-config-file", file}).error().Message(), "RequestError: send request failed");

  // This registry never had Init called, so Parse itself has to provide the built-in options, or
  // -parameter-store-prefix would be an unknown flag.
  Config fresh;
  fresh.SetParameterStoreFactory(
      []() -> base::Result<std::unique_ptr<ParameterStore>> { return base::Err("no region"); });
  EXPECT_EQ(fresh.Parse(std::vector<std::string>{"-parameter-store-prefix=/x"}).error().Message(), "no region");
}

// Asking for JSON help together with -h gives JSON. The fixture sets no synopsis, so the text form
// has nothing after "is " and the JSON form leaves the member out.
TEST_F(ConfigTest, VersionAndHelpExit) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // start of the output
  } cases[] = {
      {{"-version"}, "bm-test version 1.2.3\n"},
      {{"-build-version"}, "build 7\n"},
      {{"-help-json", "-h"}, R"({"name":"bm-test","version":"1.2.3","buildVersion":"build 7",)"},
      {{"-h"}, "bm-test is \n\n  -api-token=\"\"  "},
      {{"-help"}, "bm-test is \n\n"},
  };
  for (const Case& c : cases) {
    Reset();
    // Reset does not touch out_, so text from the previous row has to be cleared here.
    out_.str("");
    EXPECT_EQ(Parse(c.args), ParseOutcome::kExit) << c.args[0];
    EXPECT_THAT(out_.str(), StartsWith(c.want));
  }
  Reset();
  out_.str("");
  EXPECT_EQ(Parse({}), ParseOutcome::kRun);
  EXPECT_EQ(out_.str(), "");
}

TEST(ConfigUsageTest, TextAndJSON) {
  std::ostringstream out;
  Config cfg;
  cfg.Name = "bm-test";
  cfg.Version = "1.2.3";
  cfg.BuildVersion = "build 7";
  cfg.Synopsis = "tests the registry.";
  cfg.ConfigFile = "/etc/bm/a.conf,/etc/bm/b.conf";
  cfg.Init();
  int log_level = 4;
  std::string token, label = "say \"hi\"";
  cfg.Add(&log_level, "log-level", "Log level");
  cfg.Add(&token, "api-token", "Service API token");
  cfg.Add(&label, "label", "Label");
  cfg.MarkSensitive({"api-token"});
  cfg.SetProcess(Process{{}, {}, &out});
  // The list goes straight to Parse, so the source reported at the end is "args", not "cmdline".
  ASSERT_TRUE(cfg.Parse(std::vector<std::string>{"-log-level=6", "-api-token=s3cret"}));

  // The upper table shows default texts taken when options were added, the lower one current
  // values: log-level is "4", then "6". A default too wide for its column, as for config-file,
  // pushes the description to the next line. The hidden h and build-version stay out.
  cfg.Usage(false);
  EXPECT_EQ(out.str(), R"(bm-test is tests the registry.

  -api-token=""                Service API token
  -config-file="/etc/bm/a.conf,/etc/bm/b.conf"
                               Read configuration from this array of files
  -config-file-strict="true"   Return an error if any of config-file files don't exist or can't be read from
  -help="false"                Show this usage message
  -help-json="false"           Show this usage message as JSON
  -label="say \"hi\""          Label
  -log-level="4"               Log level
  -parameter-store-prefix=""   Parameter store prefixes comma separated
  -version="false"             Show version and exit

  Flag                         Current value
--------------------------------------------
  -api-token                   "<sensitive>"
  -config-file                 "/etc/bm/a.conf,/etc/bm/b.conf"
  -config-file-strict          "true"
  -help                        "false"
  -help-json                   "false"
  -label                       "say \"hi\""
  -log-level                   "6"
  -parameter-store-prefix      ""
  -version                     "false"
)");

  out.str("");
  cfg.Usage(true);
  EXPECT_THAT(out.str(), HasSubstr("\n  -h=\"false\"                   Show this usage message\n"));

  out.str("");
  cfg.UsageJSON(false, false);
  EXPECT_EQ(out.str(), R"({"name":"bm-test","version":"1.2.3","synopsis":"tests the registry.",)"
                       R"("buildVersion":"build 7","options":[)"
                       R"({"name":"api-token","description":"Service API token","default":""},)"
                       R"({"name":"config-file","description":"Read configuration from this array of files",)"
                       R"("default":"/etc/bm/a.conf,/etc/bm/b.conf"},)"
                       R"({"name":"config-file-strict","description":"Return an error if any of config-file )"
                       R"(files don't exist or can't be read from","default":"true"},)"
                       R"({"name":"help","description":"Show this usage message","default":"false"},)"
                       R"({"name":"help-json","description":"Show this usage message as JSON",)"
                       R"("default":"false"},)"
                       R"({"name":"label","description":"Label","default":"say \"hi\""},)"
                       R"({"name":"log-level","description":"Log level","default":"4"},)"
                       R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma )"
                       R"(separated","default":""},)"
                       R"({"name":"version","description":"Show version and exit","default":"false"}]})"
                       "\n");

  out.str("");
  // With hidden options included and indentation on, entries also carry a "scope" of "hidden" or
  // "public", which the compact output above lacks.
  cfg.UsageJSON(true, true);
  EXPECT_THAT(out.str(), StartsWith("{\n  \"name\": \"bm-test\",\n  \"version\": \"1.2.3\",\n"));
  EXPECT_THAT(out.str(), HasSubstr("    {\n      \"name\": \"build-version\",\n"
                                   "      \"description\": \"Show build version and exit\",\n"
                                   "      \"default\": \"false\",\n"
                                   "      \"scope\": \"hidden\"\n    },\n"));
  EXPECT_THAT(out.str(), HasSubstr("\"default\": \"4\",\n      \"scope\": \"public\"\n"));

  // The reported configuration never carries a sensitive value.
  EXPECT_EQ(cfg.CurrentConfig().at("api-token"), (CurrentOption{"<sensitive>", "args", true}));
  EXPECT_EQ(cfg.CurrentConfig().at("log-level"), (CurrentOption{"6", "args", false}));
}

// EXPECT_DEATH runs its block in a child process and matches the message on standard error, so the
// stop does not end the test run. The unsupported type compiles, because Add rejects it at run
// time. In the second block the default 0 is below the minimum 1.
TEST(ConfigDeathTest, UnsupportedVariableType) {
  struct Custom {};
  EXPECT_DEATH(
      {
        Config cfg;
        Custom custom;
        cfg.Add(&custom, "custom", "A custom variable");
      },
      "variable type not supported for option custom");
  EXPECT_DEATH(
      {
        Config cfg;
        int zero = 0;
        cfg.Add(&zero, "conns", "Connections", AtLeast{1});
      },
      "default below the minimum for option conns");
}

}  // namespace
}  // namespace config
