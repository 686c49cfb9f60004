/*
 * Turns successive status samples into throughput and concurrency pairs, feeds them to the shared
 * fault detector and routes what comes out: starts go to a channel, ends to the caller's event
 * list. The rate comes from the previous reading, so samples must arrive in time order to yield
 * one.
 */
#include "bm-mysql-metrics/detectors/fault_event_detector.h"

#include <fmt/format.h>

#include "zarn-log/log.h"

namespace mysqlagent::detectors {

base::Result<FaultEventDetector> FaultEventDetector::Create(uint64_t hostId, task::Chan<api::Event>& faultsToSend,
                                                            bool pileUp) {
  auto faults = std::make_shared<afd::FaultDetector>();
  std::vector<std::string> names{"stall"};
  if (pileUp) names.emplace_back("pile-up");
  if (base::Status s = faults->Register(names); !s) return base::Err(s.error());
  return FaultEventDetector(hostId, faultsToSend, std::move(faults));
}

void FaultEventDetector::decorate(api::Event& e) const {
  e.Host = hostId_;
  e.Type = "MySQL Server Stall";
  e.Metric = "mysql.status.questions";
  e.Level = "warn";
  e.Message = fmt::format("MySQL Server Stall - Duration {:.2f}s, Severity {:.2f}", e.Duration, e.Score);
}

void FaultEventDetector::operator()(ts::Ts t, telemetry::Sample& sample, std::vector<api::Event>& events) {
  const double q = sample.Get("mysql.status.questions").Value;
  double throughput = 0;
  // Without an earlier reading, a later second and a counter that has not dropped, throughput
  // stays 0; the time check also rules out a zero divisor. 600 at second 101, then 700 at 103,
  // gives 100 / 2 = 50.
  if (last_->t && *last_->t < t && q >= last_->questions) throughput = (q - last_->questions) / (t - *last_->t);
  // Stored even when no rate was computed, so that after a counter reset the next reading is
  // measured from the new, lower count.
  last_->t = t;
  last_->questions = q;
  const double concurrency = sample.Get("mysql.status.threads_running").Value;

  const auto decorated = [this](api::Event& e) { decorate(e); };
  if (faults_->AddObservation(t, throughput, concurrency)) {
    logging::Print("fault in progress");
    afd::FaultDetector::ForwardFaults(faults_->TakeStarted(), *faultsToSend_, "tracker", decorated);
  }
  std::vector<std::shared_ptr<api::Event>> finished = faults_->TakeFinished();
  for (const std::shared_ptr<api::Event>& e : finished) {
    // Duration and Score have moved on since the start was forwarded, so the message is built
    // afresh.
    decorate(*e);
    events.push_back(*e);
  }
  if (!finished.empty()) {
    sample.Add("mysql.status.brindlemoss_faults", telemetry::kCount, static_cast<double>(finished.size()));
  }
}

}  // namespace mysqlagent::detectors
