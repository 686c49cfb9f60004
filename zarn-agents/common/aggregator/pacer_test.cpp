/*
 * Drives a Pacer with scripted arrivals and ticks at exact offsets within one second and checks
 * which samples it lets go, and in what order. Time is passed in as an argument, so no clock or
 * waiting is needed.
 */
#include "zarn-agents/common/aggregator/pacer.h"

#include <gtest/gtest.h>

namespace common::aggregator {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr ts::Ts kSecond = 1'700'000'000;
const task::TimePoint kStart{seconds(kSecond)};

// Builds a sample of one observation whose value doubles as its id, so the send callback can tell
// the samples apart.
Pacer::Observations sampleAt(ts::Ts second, double id) {
  return {{.Host = 1, .Name = "m", .Value = id, .Type = 'g', .Timestamp = second}};
}

// Events are applied in order; `sent` collects the ids of the samples the pacer lets go.
struct Event {
  enum Kind { kArrive, kTick } kind;
  milliseconds at;  // since kStart
  // Ticks leave the stamp and id at their defaults, since they carry no sample.
  ts::Ts stamp = kSecond;
  double id = 0;
};

// In the first case the ticks at 40 and 69 ms release samples 1 and 2, and the one at 98 ms finds
// nothing left. The tick at exactly 29 ms still belongs to the first tick and sends nothing.
TEST(Pacer, SpreadsTheCurrentSecondOverTicks) {
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::vector<double> sent;
  } cases[] = {
      {"one deferred sample per tick",
       {{Event::kArrive, milliseconds(5), kSecond, 1},
        {Event::kArrive, milliseconds(6), kSecond, 2},
        {Event::kTick, milliseconds(40)},
        {Event::kTick, milliseconds(69)},
        {Event::kTick, milliseconds(98)}},
       {1, 2}},
      {"no sending in the first tick of a second",
       {{Event::kArrive, milliseconds(5), kSecond, 1}, {Event::kTick, milliseconds(29)}},
       {}},
      {"an earlier second goes at once, ahead of deferred samples",
       {{Event::kArrive, milliseconds(5), kSecond, 1},
        {Event::kArrive, milliseconds(6), kSecond - 1, 2},
        {Event::kTick, milliseconds(40)}},
       {2, 1}},
      {"past the window a tick flushes everything",
       {{Event::kArrive, milliseconds(5), kSecond, 1},
        {Event::kArrive, milliseconds(6), kSecond, 2},
        {Event::kArrive, milliseconds(7), kSecond, 3},
        {Event::kTick, milliseconds(726)}},
       {1, 2, 3}},
      {"past the window an arrival flushes, then goes itself",
       {{Event::kArrive, milliseconds(5), kSecond, 1}, {Event::kArrive, milliseconds(800), kSecond, 2}},
       {1, 2}},
  };
  for (const auto& c : cases) {
    std::vector<double> sent;
    // A new pacer for each case, so samples still deferred at the end of one cannot leak into the
    // next.
    Pacer pacer([&](Pacer::Observations& o) { sent.push_back(o.front().Value); });
    for (const auto& e : c.events) {
      if (e.kind == Event::kArrive) {
        pacer.Arrive(sampleAt(e.stamp, e.id), kStart + e.at);
      } else {
        pacer.Tick(kStart + e.at);
      }
    }
    EXPECT_EQ(sent, c.sent) << c.what;
  }

  std::vector<double> drained;
  Pacer pacer([&](Pacer::Observations& o) { drained.push_back(o.front().Value); });
  // Both samples arrive at the very start of their own second and are deferred, so without a tick
  // it must be Drain that releases them.
  pacer.Arrive(sampleAt(kSecond, 1), kStart);
  pacer.Arrive(sampleAt(kSecond, 2), kStart);
  pacer.Drain();
  EXPECT_EQ(drained, (std::vector<double>{1, 2}));
}

}  // namespace
}  // namespace common::aggregator
