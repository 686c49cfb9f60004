#include "bm-mysql-metrics/shutdown.h"

#include <memory>

namespace mysqlagent {

bool ExitCleanup::Run(signals::Progress& progress) {
  severing_ = task::Go("severCompanion", [&w = w_] {
    if (std::shared_ptr<const CompanionLink> link = w.companionLink.load()) {
      link->exitRequest->Close();
      link->exitCompleted->Wait();
    }
    w.connectionSevered.Close();
  });

  const std::shared_ptr<polytick::Ticker> oneSec = w_.oneSec.load();
  const std::shared_ptr<polytick::Ticker> halfSec = w_.halfSec.load();
  // The listing names the subscribers that still hold the ticker.
  if (const std::shared_ptr<polytick::Ticker> shown = oneSec ? oneSec : halfSec) {
    progress.SetDescribed([shown] { return shown->String(); });
  }
  if (oneSec) oneSec->Stop();
  if (halfSec) halfSec->Stop();
  w_.cancelConnectToDB.Close();
  if (halfSec) halfSec->FinishCh().Wait();
  if (oneSec) oneSec->FinishCh().Wait();

  // The digest queue's input closes here, before `samples`, once the digest queue exists.
  w_.samples.Close();
  progress.Set("sendToAggrExited");
  w_.sendToAggrExited.Wait();

  progress.Set("connectionSevered");
  w_.connectionSevered.Wait();

  // querySamples closes here once the query-sample record exists.
  progress.Set("handleSamples");
  w_.handleSamplesExited.Wait();

  progress.Set("exitedConnectToDB");
  w_.exitedConnectToDB.Wait();
  return true;
}

}  // namespace mysqlagent
