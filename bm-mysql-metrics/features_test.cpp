/*
 * Checks the feature table from two sides: the state each feature starts in under contrasting
 * options and methods, and the attributes of the query-samples row. The states are flattened to
 * "name=state" strings, so one comparison covers names, order and states together.
 */
#include "bm-mysql-metrics/features.h"

#include <gtest/gtest.h>

namespace mysqlagent {
namespace {

// The initial state of each feature, by name, in registration order.
std::vector<std::string> States(const Options& mysql, const options::Values& shared, int method) {
  std::vector<std::string> out;
  // The derived options are left at their defaults because they feed an attribute of the samples
  // row, not any state.
  for (const FeatureRow& f : Features(mysql, shared, {}, method)) {
    out.push_back(std::string(f.name) + "=" + std::string(features::StateText(f.initial)));
  }
  return out;
}

TEST(FeaturesTest, InitialStatesFollowOptionsAndMethod) {
  Options defaults;
  options::Values shared;
  // On-host turns off the off-host query metrics, turns on socket details and makes both cloud
  // features unsupported, all without an option being set.
  EXPECT_EQ(States(defaults, shared, util::kOnHost),
            (std::vector<std::string>{"DB Connection=Initializing", "Query Samples=Initializing",
                                      "Query Metrics=Disabled", "Explain Query Samples=Initializing",
                                      "DB Processlist=Initializing", "Socket Details=Initializing",
                                      "CloudWatch Metrics=Unsupported", "GCP Metrics=Unsupported"}));

  Options offHost;
  offHost.enable_explains = false;
  // Set can refuse a value; asserting it keeps a rejected choice from leaving the default in place
  // and muddling the comparison below.
  ASSERT_TRUE(offHost.processlist_query.Set("disable"));
  ASSERT_TRUE(offHost.enable_gcp.Set("false"));
  options::Values noSampling;
  noSampling.disable_sampling = true;
  // Only GCP was set to "false", so the two cloud rows part here: CloudWatch still starts
  // off-host, GCP is disabled.
  EXPECT_EQ(
      States(offHost, noSampling, util::kDigestSummary),
      (std::vector<std::string>{"DB Connection=Initializing", "Query Samples=Disabled", "Query Metrics=Initializing",
                                "Explain Query Samples=Disabled", "DB Processlist=Disabled", "Socket Details=Disabled",
                                "CloudWatch Metrics=Initializing", "GCP Metrics=Disabled"}));

  noSampling.dyn_sample_text = true;  // samples may be switched on at run time
  // Index 1 is the samples row. The method differs from the one above, but this row does not
  // depend on it.
  EXPECT_EQ(States(offHost, noSampling, util::kSlowLog)[1], "Query Samples=Initializing");
}

TEST(FeaturesTest, QuerySampleAttributes) {
  using Attributes = std::vector<std::pair<std::string_view, std::string_view>>;
  struct Case {
    bool disableSampling, disableText, dyn, toGateway;
    std::string commentPattern;
    Attributes want;
  };
  // The rows walk down the precedence of "default": nothing set, then all three settings together,
  // where disabling wins, then text disabled over a pattern, then the pattern alone.
  const Case cases[] = {
      {false, false, false, false, "", {{"default", "enabled"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
      {true, true, false, false, "x", {{"default", "disabled"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
      {false, true, true, true, "x", {{"default", "metadata"}, {"dyn", "allowed"}, {"sdv", "on"}}},
      {false, false, false, false, "*", {{"default", "comments"}, {"dyn", "forbidden"}, {"sdv", "off"}}},
  };
  for (const Case& c : cases) {
    options::Values shared;
    shared.disable_sampling = c.disableSampling;
    shared.disable_sampling_text = c.disableText;
    shared.dyn_sample_text = c.dyn;
    shared.query_comment_pattern = c.commentPattern;
    options::Derived derived;
    derived.sample_text_to_gateway = c.toGateway;
    // Copied by value because the vector is a temporary that is gone after this statement; a
    // reference to its element would dangle.
    const FeatureRow samples = Features(Options{}, shared, derived, util::kOnHost)[1];
    ASSERT_EQ(samples.name, "Query Samples");
    EXPECT_EQ(samples.attributes, c.want) << "pattern " << c.commentPattern;
    EXPECT_EQ(samples.okAsInitializing, c.dyn) << "Ok waits for the run-time switch only when it may flip";
  }
}

}  // namespace
}  // namespace mysqlagent
