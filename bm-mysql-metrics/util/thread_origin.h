// The thread-origin cache: which user and client address a server thread belongs to, as the
// process-list collector last saw it. Statement samples read from the performance schema carry
// only a thread id; their readers look the origin up here. Entries expire 3 seconds after they
// were written, so a reused thread id does not keep an old client for long. The start-up makes
// the one cache of the process and hands it to both sides.
//
//   util::ThreadOrigins origins([&counter] { return counter.Seconds(); });
//   origins.Set("4711", "app", "10.0.0.7:51234");        // the process list, per row
//   if (auto origin = origins.Get("4711")) ...;          // a sample reader
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zarn-core/memcache/memcache.h"

namespace mysqlagent::util {

struct ThreadOrigin {
  std::string user;
  std::string host;  // the client address as the server shows it
  friend bool operator==(const ThreadOrigin&, const ThreadOrigin&) = default;
};

// ThreadOrigins is the cache. Thread-safe.
class ThreadOrigins {
 public:
  // `uptime` is the process uptime in seconds, which the entries expire on.
  explicit ThreadOrigins(std::function<uint64_t()> uptime)
      : cache_(std::chrono::seconds(3), {.uptime = std::move(uptime)}) {}

  // Set records the origin of the thread with the decimal id `threadId`.
  void Set(std::string_view threadId, std::string user, std::string host) {
    cache_.Set(std::string(threadId), ThreadOrigin{std::move(user), std::move(host)});
  }

  // Get is the origin recorded for `threadId` within the last 3 seconds.
  std::optional<ThreadOrigin> Get(std::string_view threadId) { return cache_.Get(std::string(threadId)); }

 private:
  memcache::MemCache<std::string, ThreadOrigin> cache_;
};

}  // namespace mysqlagent::util
