/*
 * Turns two signals into changes of a process-wide flag and of the feature's reported state. The
 * capture callback only queues the signal number; the handling task takes the numbers off one by
 * one and applies them, while other tasks may read the atomic flag.
 */
#include "zarn-agents/signals/dyn_sample_text.h"

#include <atomic>

#include "zarn-agents/signals/signals.h"
#include "zarn-core/task/chan.h"
#include "zarn-log/log.h"

namespace signals {
namespace {

std::atomic<bool> runtime_sample_text = false;

}  // namespace

bool RuntimeSampleText() { return runtime_sample_text.load(); }
void SetRuntimeSampleText(bool on) { runtime_sample_text.store(on); }

void ApplyDynSampleText(int signo, bool allowed, SampleTextFeature& feature) {
  if (!allowed) return;
  if (signo == kResetSampleText) {
    logging::Print("Resetting dyn sample text");
    SetRuntimeSampleText(false);
    feature.ReportOkAsInitializing(true);
    feature.SetInitializing();
    feature.SetAttribute("dyn", "allowed");
  } else if (signo == kEnableSampleText) {
    logging::Print("Enabling dyn sample text");
    feature.ReportOkAsInitializing(false);
    feature.SetInitializing();
    feature.SetAttribute("dyn", "enabled");
    // Set last, so turning it on becomes visible only after the feature has been updated; a reset
    // clears it first.
    SetRuntimeSampleText(true);
  }
}

void HandleDynSampleText(bool allowed, SampleTextFeature& feature) {
  // Deep enough that a burst of signals is not lost while one is applied.
  static task::Chan<int>* const queue = new task::Chan<int>(16);
  for (int signo : {kResetSampleText, kEnableSampleText}) {
    // TrySend does not wait, so a signal that finds 16 already queued is dropped.
    internal::Capture(signo, [](int s) { queue->TrySend(s); });
  }
  for (;;) ApplyDynSampleText(*queue->Recv(), allowed, feature);
}

}  // namespace signals
