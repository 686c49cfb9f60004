#include "zarn-agents/common/aggregator/writers.h"

#include <atomic>
#include <span>

#include <fmt/format.h>

#include "zarn-core/aggrwire/encoding.h"
#include "zarn-log/log.h"

namespace common::aggregator {
namespace {

// Datagrams of text lines are cut once they pass this many bytes.
constexpr size_t kTextDatagramLimit = 507;

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// dropUnencodable removes what no packet can carry. The agent's own names stay far below the
// limit, so a drop means a name built from outside text; one line per process is enough to
// find it without flooding the log every second.
void dropUnencodable(std::vector<telemetry::Observation>& observations) {
  static std::atomic<bool> logged = false;
  for (auto it = observations.begin(); it != observations.end();) {
    if (aggrwire::Encodable(*it)) {
      ++it;
      continue;
    }
    if (!logged.exchange(true)) {
      logging::Warn(
          fmt::format("aggregator: dropping metrics that cannot be encoded, first: type {:?}, {}-byte name {:?}",
                      it->Type, it->Name.size(), it->Name.substr(0, 64)));
    }
    it = observations.erase(it);
  }
}

}  // namespace

std::string StatisticsLine(std::string_view sender, std::string_view addr, bool exiting, const Counters& c) {
  return fmt::format("{}({}){}: cntMetrics={}  cntBytes={}  cntWrites={}  cntWriteErrors={} (last error: {})", sender,
                     addr, exiting ? " (exiting)" : "", c.cntMetrics, c.cntBytes, c.cntWrites, c.cntWriteErrors,
                     c.lastError ? c.lastError->Message() : "<nil>");
}

BinaryWriter::BinaryWriter(aggrwire::Client& client, size_t capacity) : client_(client), buf_(capacity) {}

void BinaryWriter::Write(std::vector<telemetry::Observation>& observations) {
  dropUnencodable(observations);
  std::span<const telemetry::Observation> rest(observations);
  while (!rest.empty()) {
    const auto packet = aggrwire::encodeObservationsBinbuf(rest, buf_);
    if (packet.observations == 0) {
      // Only a buffer smaller than one record gets here; the rest of the sample is lost.
      counters_.lastError = base::Error("encodeObservationsBinbuf returned 0");
      return;
    }
    rest = rest.subspan(packet.observations);
    counters_.cntMetrics += packet.observations;
    counters_.cntBytes += packet.bytes;
    ++counters_.cntWrites;
    auto written = client_.Write(std::span(buf_).first(packet.bytes));
    if (!written) {
      client_.Reset();
      counters_.Fail(written.error());
    } else if (*written < packet.bytes) {
      client_.Reset();
      counters_.Fail(base::Error(fmt::format("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes",
                                             packet.observations, packet.bytes, *written)));
    }
  }
}

TextWriter::TextWriter(aggrwire::Client& client) : client_(client) { buf_.reserve(2 * (kTextDatagramLimit + 1)); }

void TextWriter::Write(const std::vector<telemetry::Observation>& observations) {
  buf_.clear();
  for (const auto& o : observations) {
    aggrwire::encodeObservation(o, buf_);
    ++counters_.cntMetrics;
    if (buf_.size() > kTextDatagramLimit) {
      flush();
    } else {
      buf_ += '\n';
    }
  }
  if (!buf_.empty()) flush();
}

void TextWriter::flush() {
  counters_.cntBytes += buf_.size();
  ++counters_.cntWrites;
  auto written = client_.Write(bytesOf(buf_));
  if (!written) {
    counters_.Fail(written.error());
  } else if (*written < buf_.size()) {
    counters_.Fail(base::Error(
        fmt::format("error sending packet ({} bytes) to aggregator: sent {} bytes", buf_.size(), *written)));
  }
  buf_.clear();
}

}  // namespace common::aggregator
