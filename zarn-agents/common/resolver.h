// The asynchronous host-name resolver: a caller that must not wait (a collector inside its
// cycle) asks for a name's address and gets "pending" the first time; one resolver task looks
// the name up meanwhile, and a later call answers from the cache. The cache is emptied every
// 30 minutes, so that changed addresses are learnt again.
//
//   common::Resolver resolver;                                    // owned by the collector that asks
//   auto [status, addr] = resolver.ResolveStr("db-client-7.internal");
//   if (status == common::ResolveStatus::kPending) return;   // ask again next cycle
//   if (status == common::ResolveStatus::kResolved) Use(addr);   // "10.0.0.7" or "fe80::1"
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zarn-core/base/mutex.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/task/task.h"

namespace common {

enum class ResolveStatus : uint8_t {
  kResolved = 0,
  kPending = 1,
  kFailed = 2,
};

// Resolver owns a cache and the task that fills it. Thread-safe: Resolve may be called from any
// task.
class Resolver {
 public:
  // Lookup gives a name's address as 4 (IPv4) or 16 (IPv6) bytes; empty when it does not resolve.
  using Lookup = std::function<std::vector<uint8_t>(const std::string& name)>;

  static constexpr size_t kQueueSize = 256;
  static constexpr std::chrono::minutes kCacheLifetime{30};

  // Resolver starts its task. `lookup` defaults to the system's resolver (getaddrinfo);
  // `clock` paces the cache's replacement.
  explicit Resolver(Lookup lookup = {}, task::Clock& clock = task::RealClock());
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;
  // Stops the task and waits for it.
  ~Resolver();

  // Resolve answers for `name` (trimmed, case ignored): kResolved with the address bytes, or
  // kPending while its look-up waits or runs, or kFailed for an empty name or one that did not
  // resolve. A name not seen before is queued without waiting; when the queue is full it stays
  // unknown and a later call queues it again.
  std::pair<ResolveStatus, std::vector<uint8_t>> Resolve(std::string_view name);
  // ResolveStr is Resolve with the address as text (FormatAddress).
  std::pair<ResolveStatus, std::string> ResolveStr(std::string_view name);

 private:
  struct Entry {
    ResolveStatus status = ResolveStatus::kPending;
    std::vector<uint8_t> address;
  };

  void serve(task::Clock& clock);

  // Constant after construction.
  const Lookup lookup_;

  // State below is protected by mu_.
  base::Mutex mu_;
  std::unordered_map<std::string, Entry> cache_ GUARDED_BY(mu_);

  task::Chan<std::string> requests_{kQueueSize};
  task::Notice stop_;
  // Last member: started once everything it touches exists.
  task::Task worker_;
};

// SystemLookup resolves with getaddrinfo, an IPv4 address mapped into IPv6 as 4 bytes.
std::vector<uint8_t> SystemLookup(const std::string& name);

// FormatAddress is the text of 4 or 16 address bytes ("10.0.0.7", "fe80::1"); "" otherwise.
std::string FormatAddress(const std::vector<uint8_t>& address);

}  // namespace common
