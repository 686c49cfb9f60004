/*
 * Forwards the switch's calls to the held Feature; switching off the hold passes Uninitialized,
 * which removes the ok-override and leaves the current state until the next report.
 */
#include "zarn-agents/features/sample_text.h"

namespace features {

void SampleText::ReportOkAsInitializing(bool on) {
  feature_->OverrideOkState(on ? ServiceState::kInitializing : ServiceState::kUninitialized,
                            ServiceStateSeverity::kDefault, "");
}

void SampleText::SetInitializing() { feature_->SetState(ServiceState::kInitializing); }

void SampleText::SetAttribute(std::string_view key, std::string_view value) { feature_->SetAttribute(key, value); }

}  // namespace features
