// Watcher is told of what the sink takes in: every decoded observation and every API request
// the service answered with success. The sink's views (the terminal line, the Prometheus
// exposition, the web page) are watchers.
#pragma once

#include <string_view>

#include "tools/bm-sink/decoder.h"

namespace sink {

// Thread contract: Observe is called from the event loop's thread, Posted from the HTTP
// listeners' workers, so an implementation that keeps state shared by both locks it.
class Watcher {
 public:
  virtual ~Watcher() = default;

  virtual void Observe(const Observation&) {}

  // Posted gives an answered request's method, path (without the query string) and decoded body.
  virtual void Posted(std::string_view /*method*/, std::string_view /*path*/, std::string_view /*body*/) {}
};

}  // namespace sink
