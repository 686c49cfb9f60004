// Fault and Detector: what a fault detector reports and the interface every detector offers.
//
//   std::unique_ptr<zarn_afd::Detector> d = std::make_unique<zarn_afd::detector::PileUpDetector>();
//   if (std::optional<zarn_afd::Fault> f = d->Update(throughput, concurrency)) Report(*f);
#pragma once

#include <optional>
#include <string>

namespace zarn_afd {

// Fault is one second of a detected fault.
struct Fault {
  std::string Detector;  // "stall" or "pile-up"
  int Duration = 0;      // in observations (seconds)
  double Severity = 0;
  std::string Diagnostics;
};

// Detector looks for a fault in the server's throughput (questions per second) and concurrency
// (threads running), given once a second. Thread-compatible: owned by one task.
class Detector {
 public:
  virtual ~Detector() = default;

  // Update takes one second's observation and returns the fault it shows, if any.
  virtual std::optional<Fault> Update(double throughput, double concurrency) = 0;
};

}  // namespace zarn_afd
