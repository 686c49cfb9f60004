// SampleText lets the run-time sample-text switch drive the registered "Query Samples" feature:
// while sample text is switched off, the feature shows Initializing where it would show Ok.
//
//   static features::SampleText feature(querySamples);
//   signals::HandleDynSampleText(allowed, feature);
#pragma once

#include <memory>
#include <string_view>

#include "zarn-agents/features/features.h"
#include "zarn-agents/signals/dyn_sample_text.h"

namespace features {

// Thread-safe, as every Feature operation is.
class SampleText final : public signals::SampleTextFeature {
 public:
  explicit SampleText(std::shared_ptr<Feature> feature) : feature_(std::move(feature)) {}

  void ReportOkAsInitializing(bool on) override;
  void SetInitializing() override;
  void SetAttribute(std::string_view key, std::string_view value) override;

 private:
  const std::shared_ptr<Feature> feature_;
};

}  // namespace features
