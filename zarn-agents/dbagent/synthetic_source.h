// For tests and benchmarks: SyntheticSource spells out a deterministic stream of query events
// over a chosen number of query families, databases, users and client hosts, so that a test can
// say what the engine must make of it and a benchmark can drive it at any scale.
//
//   dbagent::SyntheticSource source({.families = 1000});
//   for (uint64_t i = 0; i < n; ++i) engine.Add(dbagent::FakeQueryEvent(source.Event(i)), now);
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "zarn-agents/dbagent/fake_query_event.h"
#include "zarn-core/digest/query_id.h"

namespace dbagent {

struct SyntheticShape {
  uint64_t families = 1000;
  uint64_t databases = 20;
  uint64_t users = 50;
  uint64_t hosts = 200;
  uint64_t errorEvery = 97;  // every n-th event fails with error 1064; 0: none
  bool tags = true;          // each event carries the comment tag app=a<i % 3>
};

class SyntheticSource {
 public:
  explicit SyntheticSource(SyntheticShape shape = {}) : shape_(shape) {}

  // Event is the i-th event: family i % families ("select c from t<f> where id = ?"), database
  // "db<i % databases>", user "user<i % users>", origin "10.<h / 65536 % 256>.<h / 256 % 256>.<h % 256>:3306"
  // with h = i % hosts, a duration of 50 µs to 5 ms, and rows.
  QueryEventFields Event(uint64_t i) const {
    const uint64_t f = i % shape_.families;
    const uint64_t h = i % shape_.hosts;
    QueryEventFields e;
    e.database = fmt::format("db{}", i % shape_.databases);
    e.digest = fmt::format("select c from t{} where id = ?", f);
    e.duration = std::chrono::microseconds(50 + (i * 7919) % 4950);
    e.error = shape_.errorEvery != 0 && i % shape_.errorEvery == 0 ? "1064" : "";
    e.examinedRows = 1 + i % 10;
    e.origin = fmt::format("10.{}.{}.{}:3306", h / 65536 % 256, h / 256 % 256, h % 256);
    e.queryId = digest::QueryId(e.digest);
    e.sentRows = 1;
    if (shape_.tags) e.tags = {{"app", fmt::format("a{}", i % 3)}};
    e.text = fmt::format("select c from t{} where id = {}", f, i);
    e.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000 + i / 1000));
    e.user = fmt::format("user{}", i % shape_.users);
    return e;
  }

 private:
  SyntheticShape shape_;
};

}  // namespace dbagent
