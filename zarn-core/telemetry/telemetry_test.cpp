/*
 * Exercises the telemetry value types through fixed inputs and exact results. Two text functions
 * are driven from tables that pair each raw string with its cleaned form. Sample is filled through
 * Add and read back through exact lookup, flattening, comparison and wildcard matching.
 * Observation is then checked for the smaller values and the JSON text derived from it. Where a
 * result comes back as a collection, it is sorted first, so the checks do not depend on storage
 * order.
 */
#include "zarn-core/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace telemetry {
namespace {

// The two scrubbers differ in how they treat a dot: a metric name keeps it, a component counts it
// as illegal. So "a.b-c" gives "a.b_c" as a name and "a_b_c" as a component. In both, a run of
// illegal bytes becomes one '_', letters are lowered, and '?' passes through.
TEST(ScrubTest, MetricNameAndComponent) {
  // The literal "\xc3\x84" "B" is split because a hex escape takes in every hex digit that
  // follows, and B is one.
  struct Case {
    std::string_view in;
    std::string_view name, component;
  } cases[] = {
      {"", "", ""},
      {"???", "???", "???"},
      {"%%", "", ""},                                     // only illegal bytes
      {"Hello World!!", "hello_world_", "hello_world_"},  // trailing run leaves one '_'
      {"__x", "x", "x"},                                  // leading run dropped
      {"a.b-c", "a.b_c", "a_b_c"},
      {"Bytes Sent", "bytes_sent", "bytes_sent"},
      {"a..b", "a..b", "a_b"},              // dots collapse only when illegal
      {"caf\xc3\xa9 Z", "caf_z", "caf_z"},  // multi-byte character is one run
      {"\xc3\x84"
       "B",
       "b", "b"},  // leading multi-byte character dropped
      {"db-01/Table_2", "db_01_table_2", "db_01_table_2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubMetricName(c.in), c.name) << c.in;
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.component) << c.in;
  }
}

// A whole run of ASCII digits becomes a single '?', whatever its length: "abc123def45" has two
// runs and gives "abc?def?".
TEST(ScrubTest, DigestNumbers) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {"2024", "?"},
      {"v1.2.3", "v?.?.?"},
      {"table_2023_01", "table_?_?"},
      {"abc123def45", "abc?def?"},
      {"no digits", "no digits"},
      {"\xd9\xa3x", "\xd9\xa3x"},  // non-ASCII digits are copied
  };
  for (const auto& c : cases) EXPECT_EQ(DigestNumbers(c.in), c.want) << c.in;
}

TEST(SampleTest, AddReplacesAndGetReportsAbsence) {
  Sample s{.Host = 7, .Timestamp = 1700000000};
  EXPECT_EQ(s.GetNumMetrics(), 0u);
  s.Add("mysql.status.questions", kCumulative, 10);
  // The second Add under the same name replaces both value and type, so three calls leave two
  // metrics.
  s.Add("mysql.status.questions", kGauge, 12);
  s.Add("mysql.status.threads_running", kGauge, 3);

  EXPECT_EQ(s.GetNumMetrics(), 2u);
  EXPECT_TRUE(s.Has("mysql.status.questions"));
  EXPECT_EQ(s.Get("mysql.status.questions"), (Specimen{"mysql.status.questions", 12, kGauge}));
  EXPECT_EQ(s.GetAll().at("mysql.status.threads_running").Name, "mysql.status.threads_running");
  // Lookup is by full name; a dotted prefix of stored names is not itself present.
  EXPECT_FALSE(s.Has("mysql.status"));
  // An absent name yields a default Specimen rather than an error, so Has is the way to ask about
  // presence.
  EXPECT_EQ(s.Get("mysql.status"), Specimen{});
}

TEST(SampleTest, GetObservationsFlattensEverySpecimen) {
  Sample s{.Host = 7, .Timestamp = 1700000000};
  EXPECT_TRUE(s.GetObservations().empty());
  s.Add("a", kGauge, 1.5);
  s.Add("b", kDuration, 2e9);

  auto obs = s.GetObservations();
  // Names are unique within a sample, so sorting by name gives one definite order to compare.
  std::ranges::sort(obs, {}, &Observation::Name);
  // Each observation takes host and timestamp from the sample, and its last field, the rate, is 0.
  EXPECT_EQ(obs,
            (std::vector<Observation>{{7, "a", 1.5, kGauge, 1700000000, 0}, {7, "b", 2e9, kDuration, 1700000000, 0}}));
}

// Equality covers the set of specimens by name, type and value. Host, timestamp and the order of
// insertion do not count, as the first row shows.
TEST(SampleTest, Equal) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto make = [](uint64_t host, ts::Ts t, std::initializer_list<Specimen> specimens) {
    Sample s{.Host = host, .Timestamp = t};
    for (const auto& sp : specimens) s.Add(sp.Name, sp.Type, sp.Value);
    return s;
  };
  const Sample base = make(1, 100, {{"a", 1, 'g'}, {"b", 2, 'd'}});
  struct Case {
    const char* what;
    Sample other;
    bool want;
  } cases[] = {
      {"other host and time", make(2, 200, {{"b", 2, 'd'}, {"a", 1, 'g'}}), true},
      {"other value", make(1, 100, {{"a", 1, 'g'}, {"b", 3, 'd'}}), false},
      {"other type", make(1, 100, {{"a", 1, 'g'}, {"b", 2, 'c'}}), false},
      {"other name", make(1, 100, {{"a", 1, 'g'}, {"c", 2, 'd'}}), false},
      {"fewer", make(1, 100, {{"a", 1, 'g'}}), false},
      {"more", make(1, 100, {{"a", 1, 'g'}, {"b", 2, 'd'}, {"c", 0, 'g'}}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base.Equal(c.other), c.want) << c.what;
    // Comparing both ways round catches a check that walks one side only and would accept a
    // subset, as in the "fewer" and "more" rows.
    EXPECT_EQ(c.other.Equal(base), c.want) << c.what;
  }
  EXPECT_TRUE(Sample{}.Equal(Sample{}));
  const Sample withNaN = make(1, 100, {{"a", nan, 'g'}});
  // NaN differs from itself, so a sample holding one is unequal even to itself; a shortcut on
  // object identity would break this.
  EXPECT_FALSE(withNaN.Equal(withNaN));
}

// A '%' stands for the text up to the next dot, which may be empty: "a.%.c" finds "a..c" with an
// empty substring, while "a.%" does not reach "a.b.c".
TEST(SampleTest, GetMatches) {
  Sample s;
  for (const char* name : {"a.", "a.b", "a.b.c", "a..c", "a.bb.c", "x.y.z", "mysql.db.t1.rows"}) {
    s.Add(name, kGauge, 1);
  }
  struct Case {
    std::string_view pattern;
    std::vector<std::pair<std::string, std::string>> want;  // name, substring
  } cases[] = {
      {"a.%", {{"a.b", "b"}}},  // not "a.": '%' left over
      {"a.%.c", {{"a..c", ""}, {"a.b.c", "b"}, {"a.bb.c", "bb"}}},
      {"%.%.z", {{"x.y.z", "y"}}},  // later '%' replaces capture
      {"mysql.db.%.rows", {{"mysql.db.t1.rows", "t1"}}},
      {"a.b", {{"a.b", ""}}},  // no wildcard
      {"a.b.%", {{"a.b.c", "c"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& m : s.GetMatches(c.pattern)) {
      EXPECT_EQ(m.Match, s.Get(m.Match.Name));
      got.emplace_back(m.Match.Name, m.Substring);
    }
    // Matches are compared in sorted order, so the rows of the table must list theirs sorted too;
    // '.' sorts before letters, which puts "a..c" ahead of "a.b.c".
    std::ranges::sort(got);
    EXPECT_EQ(got, c.want) << c.pattern;
  }
}

TEST(ObservationTest, AccessorsAndJson) {
  // The host is the largest 64-bit value, which a double cannot hold exactly, so a detour through
  // floating point would change the digits in the key or the JSON.
  const Observation o{.Host = 18446744073709551615u,
                      .Name = "mysql.status.questions",
                      .Value = 1.5,
                      .Type = kCumulative,
                      .Timestamp = 4294967295u,
                      .Rate = 9};
  EXPECT_EQ(o.GetObservationKey(), (ObservationKey{18446744073709551615u, "mysql.status.questions"}));
  EXPECT_EQ(o.GetSpecimen(), (Specimen{"mysql.status.questions", 1.5, kCumulative}));
  EXPECT_EQ(o.GetDataPoint(), (DataPoint{1.5, 4294967295u}));
  // The JSON leaves out type and rate, and its keys come out in alphabetical order because
  // nlohmann::json keeps objects sorted by default.
  EXPECT_EQ(nlohmann::json(o).dump(),
            R"({"host":18446744073709551615,"name":"mysql.status.questions","ts":4294967295,"value":1.5})");
}

}  // namespace
}  // namespace telemetry
