/*
 * Ships metric samples from a channel to one aggregator endpoint. SendToAggregator settles on a
 * URI, opens a client for it and chooses a writer by encoding and by whether the client is
 * packet-oriented. Each choice ends in sendLoop, which prepares samples and hands them to a write
 * function, directly or through a Pacer. The writer's Counters are shared without a lock, since
 * one task does all of it: the writer adds, the error wrapper compares, and sendLoop prints and
 * zeroes them. Closing the samples channel is what ends the loop.
 */
#include "zarn-agents/common/aggregator/sender.h"

#include <algorithm>
#include <functional>
#include <random>

#include <fmt/format.h>

#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/common/aggregator/pacer.h"
#include "zarn-agents/common/aggregator/writers.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-core/aggrwire/client.h"
#include "zarn-core/aggrwire/encoding.h"
#include "zarn-core/task/select.h"
#include "zarn-log/log.h"

namespace common::aggregator {
namespace {

using Observations = std::vector<telemetry::Observation>;

constexpr std::chrono::milliseconds kProbeRetry{300};
constexpr std::chrono::seconds kProbeBudget{4};

// sendLoop takes samples until `samples` closes, hands each prepared one to the pacer when
// there is one and to `write` otherwise, and writes a statistics line every interval.
void sendLoop(const SenderInputs& in, std::string_view statsName, aggrwire::Client& client, Counters& counters,
              const std::function<void(Observations&)>& write, Pacer* pacer) {
  // Empty tells PrepareSample to add no self-metric. SelfMetricName never returns an empty string,
  // so the case is decided here.
  const std::string selfMetric = in.programName.empty() ? "" : SelfMetricName(in.programName);
  // The timers run on the steady time, so that a step of the system clock neither stalls nor
  // rushes them; the pacer places samples within the wall-clock second.
  task::SteadyTime steady = in.clock.SteadyNow();
  auto nextStats = steady + kStatisticsInterval;
  // Without a pacer this deadline never comes due, which also keeps the Tick call below from
  // dereferencing null.
  auto nextTick = task::SteadyTime::max();
  if (pacer) {
    // A random phase, so that agents started together do not tick together.
    std::uniform_int_distribution<int64_t> phase(0, std::chrono::microseconds(kPacingTick).count() - 1);
    std::random_device seed;
    std::minstd_rand rng(seed());
    // The phase is 0 to 28999 µs, so the first tick comes 29 to just under 58 ms after the start.
    nextTick = steady + std::chrono::microseconds(phase(rng)) + kPacingTick;
  }
  for (;;) {
    auto r = task::Select(task::OnRecv(in.samples), task::Until(in.clock, std::min(nextStats, nextTick)));
    const task::TimePoint now = in.clock.Now();
    steady = in.clock.SteadyNow();
    if (r.index == 0) {
      if (r.closed) break;
      Observations prepared = PrepareSample(std::move(r.Received<0>()), selfMetric);
      if (prepared.empty()) continue;
      if (pacer) {
        pacer->Arrive(std::move(prepared), now);
      } else {
        write(prepared);
      }
      continue;
    }
    if (steady >= nextTick) {
      pacer->Tick(now);
      nextTick += kPacingTick;
      // A tick due at 100 ms but handled at 170 ms is followed by one at 199 ms, not by a burst
      // for 129 and 158.
      if (nextTick <= steady) nextTick = steady + kPacingTick;  // a late timer skips missed ticks
    }
    if (steady >= nextStats) {
      in.raw.Print(StatisticsLine(statsName, client.Addr(), false, counters));
      counters = {};
      // Counted from the old deadline rather than from now, so a late line does not shift the
      // later ones.
      nextStats += kStatisticsInterval;
    }
  }
  // Must precede the exiting line, so that the deferred samples are in its counts.
  if (pacer) pacer->Drain();
  in.raw.Print(StatisticsLine(statsName, client.Addr(), true, counters));
}

}  // namespace

std::string SelfMetricName(std::string_view programName) {
  return fmt::format("agents.{}.metrics_sent.count", telemetry::ScrubMetricNameComponent(programName));
}

Observations PrepareSample(telemetry::Sample sample, const std::string& selfMetric) {
  // Taken before the self-metric is added, so it does not count itself: three metrics give the
  // value 3 and four observations.
  const size_t specimens = sample.GetNumMetrics();
  if (specimens == 0) return {};
  if (!selfMetric.empty()) sample.Add(selfMetric, telemetry::kCount, static_cast<double>(specimens));
  return sample.GetObservations();
}

base::Result<std::string> SelectEndpoint(const std::vector<std::string>& uris, task::Clock& clock) {
  const auto start = clock.Now();
  for (const auto& uri : uris) {
    base::Error last;
    for (;;) {
      auto client = aggrwire::NewClient("auto", uri);
      if (client) {
        // The empty write is the actual test, because a client can be created for an endpoint that
        // cannot be reached.
        auto probe = (*client)->Write({});
        (*client)->Close();
        if (probe) {
          logging::Print(fmt::format("Using aggregator URI {}", uri));
          return uri;
        }
        last = probe.error();
      } else {
        last = client.error();
      }
      // Checked after the try and before the sleep, so even a URI reached with the budget spent
      // gets one try.
      if (clock.Now() - start >= kProbeBudget) break;
      clock.SleepFor(kProbeRetry);
    }
    logging::Print(fmt::format("Ignoring aggregator URI {}: {}", uri, last.Message()));
  }
  return base::Err("No valid aggregator URIs");
}

void SendToAggregator(const SenderInputs& in) {
  const checkin::Marks marks(in.checkins, kCheckinName);
  auto uri = SelectEndpoint(in.uris, in.clock);
  // Fatal ends the process, so the dereference below always finds a URI.
  if (!uri) logging::Fatal(uri.error().Message());
  auto made = aggrwire::NewClient("auto", *uri);
  if (!made) in.raw.Fatal(fmt::format("unable to create client for {} : {}", *uri, made.error().Message()));
  aggrwire::Client& client = **made;

  // Failed writes are logged once and then once per statistics interval, whatever their text;
  // the statistics lines count every one.
  common::CurrentError writeErrors{.prefix = "aggregator: ", .interval = kStatisticsInterval, .clock = &in.clock};
  // Writers return nothing, so a failure is noticed by the rise of the error count. Several failed
  // packets of one sample make one Update, with the last error.
  auto reported = [&writeErrors](Counters& counters, std::function<void(Observations&)> write) {
    return [&writeErrors, &counters, write = std::move(write)](Observations& o) {
      const uint64_t failedBefore = counters.cntWriteErrors;
      write(o);
      if (counters.cntWriteErrors != failedBefore && counters.lastError) {
        writeErrors.Update(common::SimpleCodedError{*counters.lastError, "write"});
      }
    };
  };

  if (!in.binary) {
    TextWriter writer(client);
    if (client.IsPacketOriented()) {
      sendLoop(in, "SendToAggregator", client, writer.counters(),
               reported(writer.counters(), [&](Observations& o) { writer.Write(o); }), nullptr);
    } else {
      // Lines need datagram boundaries; samples are consumed but nothing reaches the stream.
      logging::Warn("plain over unix socket not yet supported");
      sendLoop(
          in, "SendToAggregator", client, writer.counters(), [](Observations&) {}, nullptr);
    }
  } else if (client.IsPacketOriented()) {
    BinaryWriter writer(client, aggrwire::kDatagramPacketCapacity);
    const auto write = reported(writer.counters(), [&](Observations& o) { writer.Write(o); });
    Pacer pacer(write);
    sendLoop(in, "sendGobsToAggregatorPacket", client, writer.counters(), write, &pacer);
  } else {
    BinaryWriter writer(client, aggrwire::kStreamPacketCapacity);
    sendLoop(in, "sendGobsToAggregatorStream", client, writer.counters(),
             reported(writer.counters(), [&](Observations& o) { writer.Write(o); }), nullptr);
  }
  // `exited` closes last: whoever waits on it may rely on the final line and the client's close
  // being done.
  client.Close();
  in.exited.Close();
}

}  // namespace common::aggregator
