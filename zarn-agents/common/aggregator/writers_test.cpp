/*
 * Checks how samples are prepared, cut into packets or datagrams, counted and reported, without
 * any socket. The writers run over a client that keeps each write in memory and takes its results
 * from a script, so failed and short writes come at chosen positions. Expected sizes follow from
 * generated observations whose names all have the same length.
 */
#include "zarn-agents/common/aggregator/writers.h"

#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "zarn-agents/common/aggregator/sender.h"
#include "zarn-core/aggrwire/encoding.h"

namespace common::aggregator {
namespace {

using telemetry::Observation;

// FakeClient records each write; a write fails or falls short when the test scripts it so.
class FakeClient final : public aggrwire::Client {
 public:
  std::vector<std::string> writes;
  int resets = 0;
  // Entries are used up from the front; once none is left, writes succeed in full.
  std::deque<std::function<base::Result<size_t>(size_t)>> script;  // one entry per write

  std::string Addr() const override { return "fake"; }
  void Close() override {}
  bool IsPacketOriented() const override { return true; }
  void Reset() override { ++resets; }
  base::Result<size_t> Write(std::span<const uint8_t> bytes) override {
    // Recorded before the outcome is known, so `writes` counts failed attempts too.
    writes.emplace_back(bytes.begin(), bytes.end());
    if (script.empty()) return bytes.size();
    // Copied out first, because pop_front destroys the element that front() refers to.
    auto outcome = script.front();
    script.pop_front();
    return outcome(bytes.size());
  }
};

auto fullWrite = [](size_t n) -> base::Result<size_t> { return n; };

// Pads each index on the left with 'm' to exactly nameLength characters, so 7 with length 40
// becomes 39 m's and "7". nameLength must be no less than the number of digits, or the unsigned
// subtraction wraps. Host and timestamp are the same throughout, as BinaryWriter::Write requires
// of one sample.
std::vector<Observation> observations(int n, size_t nameLength) {
  std::vector<Observation> list;
  for (int i = 0; i < n; ++i) {
    std::string name = std::to_string(i);
    name.insert(0, nameLength - name.size(), 'm');
    list.push_back({.Host = 7, .Name = name, .Value = 1.0 * i, .Type = 'g', .Timestamp = 100});
  }
  return list;
}

TEST(PrepareSample, AddsTheSelfMetricCountingTheSpecimens) {
  const std::string self = SelfMetricName("bm-mysql-metrics");
  EXPECT_EQ(self, "agents.bm_mysql_metrics.metrics_sent.count");

  telemetry::Sample sample{.Host = 9, .Timestamp = 1};
  for (const char* name : {"a", "b", "c"}) sample.Add(name, 'g', 1);
  auto prepared = PrepareSample(sample, self);
  ASSERT_EQ(prepared.size(), 4u);
  // Found by name, so the test does not fix where the self-metric stands in the list.
  auto it = std::ranges::find(prepared, self, &Observation::Name);
  ASSERT_NE(it, prepared.end());
  // The count covers the three specimens and leaves out the self-metric itself.
  EXPECT_EQ(it->Value, 3);
  EXPECT_EQ(it->Type, 'c');
  EXPECT_EQ(it->Host, 9u);

  EXPECT_TRUE(PrepareSample(telemetry::Sample{}, self).empty());  // no packet, no self-metric
  EXPECT_EQ(PrepareSample(sample, "").size(), 3u);
}

TEST(BinaryWriter, CountsEveryPacketAndCarriesOnAfterFailures) {
  FakeClient client;
  // The second write fails outright and the third falls 6 bytes short, giving 490 of 496.
  client.script = {fullWrite, [](size_t) -> base::Result<size_t> { return base::Err("write unix x: broken pipe"); },
                   [](size_t n) -> base::Result<size_t> { return n - 6; }, fullWrite, fullWrite};
  BinaryWriter writer(client, aggrwire::kDatagramPacketCapacity);
  auto list = observations(60, 30);
  writer.Write(list);

  ASSERT_EQ(client.writes.size(), 5u);  // every packet tried despite the failures
  // A record takes 10 bytes plus its 30-byte name, so 12 of them and the 16-byte header make 496.
  // A 13th would need 536, and 60 observations fill five packets.
  for (const auto& w : client.writes) EXPECT_EQ(w.size(), 496u);
  EXPECT_EQ(client.resets, 2);
  const Counters& c = writer.counters();
  // Observations and bytes are counted before the write, so the two failed packets are included.
  EXPECT_EQ(c.cntMetrics, 60u);
  EXPECT_EQ(c.cntBytes, 5u * 496);
  EXPECT_EQ(c.cntWrites, 5u);
  EXPECT_EQ(c.cntWriteErrors, 2u);
  ASSERT_TRUE(c.lastError.has_value());
  // The short write came after the broken pipe and replaced it as the last error.
  EXPECT_EQ(c.lastError->Message(), "error sending gob (12 obs 496 bytes) to aggregator: sent 490 bytes");
}

TEST(BinaryWriter, DropsWhatCannotBeEncoded) {
  FakeClient client;
  BinaryWriter writer(client, aggrwire::kStreamPacketCapacity);
  auto list = observations(3, 20);
  list[1].Name = std::string(300, 'x');  // longer than a record's one-byte length
  writer.Write(list);
  ASSERT_EQ(client.writes.size(), 1u);
  EXPECT_EQ(writer.counters().cntMetrics, 2u);
  // A dropped observation is logged, not counted as an error.
  EXPECT_FALSE(writer.counters().lastError.has_value());

  // A buffer too small for any record loses the rest of the sample, and says so.
  BinaryWriter tiny(client, 40);
  auto big = observations(2, 20);
  tiny.Write(big);
  EXPECT_EQ(client.writes.size(), 1u);
  ASSERT_TRUE(tiny.counters().lastError.has_value());
  EXPECT_EQ(tiny.counters().lastError->Message(), "encodeObservationsBinbuf returned 0");
  // One record needs 16 + 10 + 20 = 46 bytes, more than the 40 available, so no write was
  // attempted and none is counted as failed.
  EXPECT_EQ(tiny.counters().cntWriteErrors, 0u);
}

TEST(TextWriter, CutsDatagramsOncePast507Bytes) {
  FakeClient client;
  TextWriter writer(client);
  // "7 mmm...m<i> <i> g": 2 + 40 + 1 + len(i) + 2 bytes per line.
  auto list = observations(25, 40);
  writer.Write(list);

  std::string joined;
  for (size_t i = 0; i < client.writes.size(); ++i) {
    const auto& w = client.writes[i];
    if (i + 1 < client.writes.size()) {
      EXPECT_GT(w.size(), 507u) << i;
      EXPECT_NE(w.back(), '\n') << i;  // a full datagram ends on its last line
      joined += w + "\n";
    } else {
      EXPECT_EQ(w.back(), '\n');  // the remainder keeps its final newline
      joined += w;
    }
  }
  EXPECT_EQ(client.writes.size(), 3u);
  EXPECT_TRUE(joined.starts_with("7 " + std::string(39, 'm') + "0 0 g\n")) << joined;
  EXPECT_EQ(std::ranges::count(joined, '\n'), 25);
  EXPECT_EQ(writer.counters().cntMetrics, 25u);
  EXPECT_EQ(writer.counters().cntWrites, 3u);
  // The loop above added two newlines that were never sent: 1190 - 2 = 1188 = 517 + 527 + 144.
  EXPECT_EQ(writer.counters().cntBytes, joined.size() - 2);
}

TEST(StatisticsLine, Text) {
  Counters busy{.cntMetrics = 120,
                .cntBytes = 4960,
                .cntWrites = 10,
                .cntWriteErrors = 1,
                .lastError = base::Error("UnixClient.Write: cannot connect")};
  // Cases with `{}` as counters have no last error, which is printed as <nil>.
  struct Case {
    const char* sender;
    bool exiting;
    Counters counters;
    const char* want;
  } cases[] = {
      {"sendGobsToAggregatorStream", false, busy,
       "sendGobsToAggregatorStream(/run/a.gob): cntMetrics=120  cntBytes=4960  cntWrites=10  "
       "cntWriteErrors=1 (last error: UnixClient.Write: cannot connect)"},
      {"sendGobsToAggregatorPacket",
       true,
       {},
       "sendGobsToAggregatorPacket(/run/a.gob) (exiting): cntMetrics=0  cntBytes=0  cntWrites=0  "
       "cntWriteErrors=0 (last error: <nil>)"},
      {"SendToAggregator",
       false,
       {},
       "SendToAggregator(/run/a.gob): cntMetrics=0  cntBytes=0  cntWrites=0  cntWriteErrors=0 "
       "(last error: <nil>)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatisticsLine(c.sender, "/run/a.gob", c.exiting, c.counters), c.want);
  }
}

}  // namespace
}  // namespace common::aggregator
