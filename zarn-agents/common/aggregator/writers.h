// The two ways a prepared sample becomes writes on an aggregator client, with the counters the
// statistics lines report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-core/aggrwire/client.h"
#include "zarn-core/base/result.h"
#include "zarn-core/telemetry/telemetry.h"

namespace common::aggregator {

// Counters accumulate between two statistics lines.
struct Counters {
  uint64_t cntMetrics = 0;      // observations sent
  uint64_t cntBytes = 0;        // bytes written
  uint64_t cntWrites = 0;       // writes attempted
  uint64_t cntWriteErrors = 0;  // failed or short writes
  std::optional<base::Error> lastError;

  // Fail counts a failed write and keeps its error.
  void Fail(base::Error error) {
    ++cntWriteErrors;
    lastError = std::move(error);
  }
};

// StatisticsLine renders one statistics line for the sender called `sender`:
// "<sender>(<addr>)[ (exiting)]: cntMetrics=1  cntBytes=2  cntWrites=3  cntWriteErrors=0
// (last error: <nil>)".
std::string StatisticsLine(std::string_view sender, std::string_view addr, bool exiting, const Counters& counters);

// BinaryWriter writes observations as binary packets no larger than its capacity, into a
// buffer allocated once. Observations no packet can carry (see aggrwire::Encodable) are
// dropped, and the first such drop in the process is logged. Thread-compatible.
class BinaryWriter {
 public:
  BinaryWriter(aggrwire::Client& client, size_t capacity);

  // Write sends all of observations, each packet as one write; a failed write resets the
  // client and is counted, and the following packets are still tried.
  // REQUIRES: all observations come from one sample.
  void Write(std::vector<telemetry::Observation>& observations);

  Counters& counters() { return counters_; }

 private:
  aggrwire::Client& client_;
  std::vector<uint8_t> buf_;
  Counters counters_;
};

// TextWriter writes observations as text lines in datagrams: lines are joined by newlines and a
// datagram is cut as soon as it passes 507 bytes. Thread-compatible.
class TextWriter {
 public:
  explicit TextWriter(aggrwire::Client& client);

  void Write(const std::vector<telemetry::Observation>& observations);

  Counters& counters() { return counters_; }

 private:
  void flush();

  aggrwire::Client& client_;
  std::string buf_;
  Counters counters_;
};

}  // namespace common::aggregator
