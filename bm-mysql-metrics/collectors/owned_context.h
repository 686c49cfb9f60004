// OwnedContext is a collectors' Context together with the queues and registries it refers to,
// for tests and tools that run a collector without the agent around it.
//
//   OwnedContext owned({.prefix = "/*p*/ "});
//   GetInnodbMetrics({.ctx = owned.On(server), .ticks = ticks, .checkin = *state});
//   std::optional<telemetry::Sample> s = owned.samples.TryRecv();
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bm-mysql-metrics/collectors/context.h"
#include "bm-mysql-metrics/collectors/privileges.h"
#include "bm-mysql-metrics/util/objects.h"
#include "platform/mysql/querier.h"
#include "zarn-core/digest/digest.h"
#include "zarn-api-client/event.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/telemetry/telemetry.h"

namespace mysqlagent::collectors {

class OwnedContext {
 public:
  struct Settings {
    std::string_view prefix;  // must outlive the object
    uint64_t hostId = 42;
    int method = 0;
    size_t samples = 100;  // the queues' capacities
    size_t events = 40;
  };

  explicit OwnedContext(Settings s)
      : samples(s.samples), events(s.events), objects(std::string(s.prefix)), settings_(s) {}
  OwnedContext(const OwnedContext&) = delete;
  OwnedContext& operator=(const OwnedContext&) = delete;

  // On is the context over `db`, which must outlive its use.
  Context On(mysql::Querier& db) {
    return Context{.db = db,
                   .prefix = settings_.prefix,
                   .hostId = settings_.hostId,
                   .method = settings_.method,
                   .samples = samples,
                   .events = events,
                   .highAlert = highAlert,
                   .objects = objects,
                   .privileges = privileges,
                   .normaliser = normaliser};
  }

  task::Chan<telemetry::Sample> samples;
  task::Chan<api::Event> events;
  std::atomic<bool> highAlert = false;
  util::ObjectCache objects;
  PrivilegeRegistry privileges;
  digest::Settings normaliser;

 private:
  const Settings settings_;
};

}  // namespace mysqlagent::collectors
