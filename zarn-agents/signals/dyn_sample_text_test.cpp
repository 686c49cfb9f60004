/*
 * Checks that the flag, the feature and the log follow the two signals only when allowed, by
 * calling ApplyDynSampleText directly instead of raising signals. The feature double records its
 * calls in order as text, so the expectations fix their sequence too.
 */
#include "zarn-agents/signals/dyn_sample_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/captured_log.h"

namespace signals {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// RecordingFeature notes each change as text.
class RecordingFeature final : public SampleTextFeature {
 public:
  void ReportOkAsInitializing(bool on) override { calls.push_back(on ? "mask ok" : "unmask ok"); }
  void SetInitializing() override { calls.push_back("initializing"); }
  void SetAttribute(std::string_view key, std::string_view value) override {
    calls.push_back(std::string(key) + "=" + std::string(value));
  }
  std::vector<std::string> calls;
};

TEST(DynSampleTextTest, SignalsSwitchSampleTextOnlyWhenAllowed) {
  testsupport::CapturedLog log(logging::kInfo);
  RecordingFeature feature;

  // The flag is process-wide and outlives a test, so it starts from a known value.
  SetRuntimeSampleText(false);
  ApplyDynSampleText(kEnableSampleText, /*allowed=*/false, feature);
  EXPECT_FALSE(RuntimeSampleText());
  EXPECT_THAT(feature.calls, IsEmpty());

  ApplyDynSampleText(kEnableSampleText, /*allowed=*/true, feature);
  EXPECT_TRUE(RuntimeSampleText());
  EXPECT_THAT(feature.calls, ElementsAre("unmask ok", "initializing", "dyn=enabled"));

  // Without this the next expectation would also see the calls made by enabling.
  feature.calls.clear();
  ApplyDynSampleText(kResetSampleText, /*allowed=*/true, feature);
  EXPECT_FALSE(RuntimeSampleText());
  EXPECT_THAT(feature.calls, ElementsAre("mask ok", "initializing", "dyn=allowed"));

  // The capture spans the whole test, so two lines also prove that the refused signal logged
  // nothing.
  EXPECT_THAT(log.Lines(), ElementsAre("[INFO] Enabling dyn sample text", "[INFO] Resetting dyn sample text"));
}

}  // namespace
}  // namespace signals
