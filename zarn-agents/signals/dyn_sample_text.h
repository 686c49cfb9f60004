// The run-time sample-text switch and the two real-time signals that flip it when the agent is
// allowed to (dyn-sample-text): 50 turns sample text off, 51 turns it on.
//
//   robustly::Go("dynSampleText", robustly::OnFault::kExit, [&] { signals::HandleDynSampleText(dynAllowed,
//   querySamplesFeature); }); if (signals::RuntimeSampleText()) ...   // any task, any time
#pragma once

#include <string_view>

namespace signals {

inline constexpr int kResetSampleText = 50;
inline constexpr int kEnableSampleText = 51;

// RuntimeSampleText is whether full sample text is on at run time; false until switched on.
// Thread-safe.
bool RuntimeSampleText();
void SetRuntimeSampleText(bool on);

// SampleTextFeature is what the switch changes in the "Query Samples" feature. Implementations
// are thread-safe.
class SampleTextFeature {
 public:
  virtual ~SampleTextFeature() = default;
  // ReportOkAsInitializing makes an Ok state be reported as Initializing (true) or as Ok.
  virtual void ReportOkAsInitializing(bool on) = 0;
  virtual void SetInitializing() = 0;
  virtual void SetAttribute(std::string_view key, std::string_view value) = 0;
};

// ApplyDynSampleText acts on one of the two signals; nothing happens unless `allowed`.
void ApplyDynSampleText(int signo, bool allowed, SampleTextFeature& feature);

// HandleDynSampleText captures both signals, so that they never end the process, and applies
// each one received, on the calling task; it never returns. Call it once.
[[noreturn]] void HandleDynSampleText(bool allowed, SampleTextFeature& feature);

}  // namespace signals
