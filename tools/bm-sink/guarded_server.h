// The HTTP library's server made safe against slow clients: each request must arrive whole
// within a time limit from its first byte, a connection waits a few seconds at most for its
// next request, and every connection has a worker thread of its own (up to a large bound), so
// that clients who trickle their requests, or hold connections open, cannot starve the rest.
//
//   ASSIGN_OR_RETURN(auto server, sink::MakeGuardedServer(std::nullopt, {}));
//   server->Get(".*", handler);
//   ASSIGN_OR_RETURN(uint16_t port, sink::BindLoopback(*server, 0));
//   server->listen_after_bind();
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "zarn-core/base/result.h"

namespace httplib {
class Server;
}  // namespace httplib

namespace sink {

struct ConnectionLimits {
  // A request's head and body must be read within this time of the request's first byte; the
  // TLS handshake within this time of the connection.
  std::chrono::milliseconds requestRead = std::chrono::seconds(10);
  // An open connection waits this long for its next request's first byte.
  std::chrono::milliseconds idle = std::chrono::seconds(5);
  // Each write of an answer may wait this long for the client to take it.
  std::chrono::milliseconds write = std::chrono::seconds(5);
  size_t maxRequests = 100;  // per connection
  // Worker threads, one per open connection; connections beyond wait for a free worker.
  size_t maxWorkers = 512;
};

struct TlsFiles {
  std::string certFile;
  std::string keyFile;
};

// MakeGuardedServer gives an HTTP server, or an HTTPS one with the PEM files.
base::Result<std::unique_ptr<httplib::Server>> MakeGuardedServer(const std::optional<TlsFiles>& tls,
                                                                 const ConnectionLimits& limits);

// BindLoopback binds a server made by MakeGuardedServer to 127.0.0.1:port (0 picks a free port)
// with a queue of pending connections long enough for a burst of them; gives the port bound.
base::Result<uint16_t> BindLoopback(httplib::Server& server, uint16_t port);

}  // namespace sink
