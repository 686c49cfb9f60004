/*
 * Turns the wiring's queues and exit notices into a list of closures and works through it at
 * shutdown. The constructor and later callers fill the list through add under mu_; Run starts the
 * severing task, winds down the tickers and only then takes and sorts the list. The severing task
 * meets the sorted steps at connectionSevered.
 */
#include "bm-mysql-metrics/shutdown.h"
#include "robustly/robustly.h"

#include <algorithm>
#include <memory>

namespace mysqlagent {

ExitCleanup::ExitCleanup(Wiring& wiring) : w_(wiring) {
  Close(ExitStep::kSamples, w_.samples);
  Await(ExitStep::kAggregatorSender, "sendToAggrExited", w_.sendToAggrExited);
  Await(ExitStep::kCompanionLink, "connectionSevered", w_.connectionSevered);
  Close(ExitStep::kSampleHandling, w_.querySamples);
  Await(ExitStep::kSampleHandling, "handleSamples", w_.handleSamplesExited);
  Await(ExitStep::kConnectToDB, "exitedConnectToDB", w_.exitedConnectToDB);
}

void ExitCleanup::Await(ExitStep step, std::string marker, task::Notice& done) {
  add(step, std::move(marker), [&done] { done.Wait(); });
}

void ExitCleanup::Await(ExitStep step, std::string marker, ExitNotice& done) {
  add(step, std::move(marker), [&done] { done.Wait(); });
}

void ExitCleanup::add(ExitStep at, std::string marker, std::function<void()> run) {
  base::MutexLock lock(mu_);
  if (running_) return;
  steps_.push_back({at, std::move(marker), std::move(run)});
}

bool ExitCleanup::Run(signals::Progress& progress) {
  severing_ = robustly::Go("severCompanion", robustly::OnFault::kExit, [&w = w_] {
    if (std::shared_ptr<const CompanionLink> link = w.companionLink.load()) {
      link->exitRequest->Close();
      link->exitCompleted->Wait();
    }
    // Closed even when there was no link, so the kCompanionLink step does not wait for ever.
    w.connectionSevered.Close();
  });

  const std::shared_ptr<polytick::Ticker> oneSec = w_.oneSec.load();
  const std::shared_ptr<polytick::Ticker> halfSec = w_.halfSec.load();
  // The listing names the subscribers that still hold the ticker.
  if (const std::shared_ptr<polytick::Ticker> shown = oneSec ? oneSec : halfSec) {
    progress.SetDescribed([shown] { return shown->String(); });
  }
  // Both tickers are told to stop before either is waited for, so they wind down together.
  if (oneSec) oneSec->Stop();
  if (halfSec) halfSec->Stop();
  w_.cancelConnectToDB.Close();
  if (halfSec) halfSec->FinishCh().Wait();
  if (oneSec) oneSec->FinishCh().Wait();

  std::vector<Step> steps;
  {
    base::MutexLock lock(mu_);
    running_ = true;
    // Moved out under the lock but run without it, so a waiting step does not block add.
    steps = std::move(steps_);
  }
  // Stable, so a kSamples step added late follows the wiring's own: 0,1,2,3,3,4,0 becomes
  // 0,0,1,2,3,3,4.
  std::ranges::stable_sort(steps, {}, &Step::at);
  for (const Step& step : steps) {
    if (!step.marker.empty()) progress.Set(step.marker);
    step.run();
  }
  return true;
}

}  // namespace mysqlagent
