/*
 * Drives the switch through ApplyDynSampleText on a registry of its own and checks what a report
 * of Ok turns into.
 */
#include "zarn-agents/features/sample_text.h"

#include <gtest/gtest.h>

namespace features {
namespace {

TEST(SampleTextTest, TheSwitchHoldsOkAtInitializingWhileSampleTextIsOff) {
  task::FakeClock clock;
  Registry registry(clock);
  std::shared_ptr<Feature> feature = registry.Register("Query Samples", "samples");
  SampleText sampleText(feature);

  signals::ApplyDynSampleText(signals::kResetSampleText, true, sampleText);
  feature->SetState(ServiceState::kOk);
  EXPECT_EQ(feature->Get().state, ServiceState::kInitializing);

  signals::ApplyDynSampleText(signals::kEnableSampleText, true, sampleText);
  // Switching on doesn't itself bring Ok back; the feature shows Initializing until Ok is reported
  // again.
  EXPECT_EQ(feature->Get().state, ServiceState::kInitializing);
  feature->SetState(ServiceState::kOk);
  EXPECT_EQ(feature->Get().state, ServiceState::kOk);
  signals::SetRuntimeSampleText(false);
}

}  // namespace
}  // namespace features
