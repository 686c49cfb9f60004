// FaultEventDetector feeds the fault detectors from the status collector: each status sample
// gives the throughput (the rate of "mysql.status.questions") and the concurrency
// ("mysql.status.threads_running"). A fault that starts is handed to the fault tracker; one
// that ends becomes a "MySQL Server Stall" event and is counted in the sample as
// "mysql.status.brindlemoss_faults".
//
//   StatusTask{..., .faultDetector = FaultEventDetector::Create(hostId, w.faultsToSend,
//                                                                !o.disable_pileup_detector).value()};
//
// Thread contract: belongs to the status task; copies share one fault detector.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "zarn-agents/afd/fault_detector.h"
#include "zarn-api-client/event.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/telemetry/telemetry.h"
#include "zarn-core/ts/ts.h"

namespace mysqlagent::detectors {

class FaultEventDetector {
 public:
  // Create registers the "stall" detector, and "pile-up" when `pileUp`.
  static base::Result<FaultEventDetector> Create(uint64_t hostId, task::Chan<api::Event>& faultsToSend, bool pileUp);

  // `faults` has its detectors registered.
  FaultEventDetector(uint64_t hostId, task::Chan<api::Event>& faultsToSend, std::shared_ptr<afd::FaultDetector> faults)
      : hostId_(hostId), faultsToSend_(&faultsToSend), faults_(std::move(faults)), last_(std::make_shared<Last>()) {}

  // operator() takes the status sample of second t; the events of faults that ended go to
  // `events`.
  void operator()(ts::Ts t, telemetry::Sample& sample, std::vector<api::Event>& events);

 private:
  struct Last {
    std::optional<ts::Ts> t;
    double questions = 0;
  };

  void decorate(api::Event& e) const;

  uint64_t hostId_;
  task::Chan<api::Event>* faultsToSend_;
  std::shared_ptr<afd::FaultDetector> faults_;
  std::shared_ptr<Last> last_;
};

}  // namespace mysqlagent::detectors
