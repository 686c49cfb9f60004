// MemCache keeps values for a while: each item expires a time-to-live after it was set, counted
// in process uptime seconds, so that a step of the wall clock neither keeps nor drops items. A
// purging task deletes expired items until the cache is closed.
//
//   memcache::MemCache<uint64_t, ThreadInfo> threads(std::chrono::seconds(3));
//   threads.Set(id, info);
//   if (auto info = threads.Get(id)) Use(*info);   // a hit; counted in Hits()
//   threads.Close();                                // ends the purging task (the destructor too)
//
// Thread-safe: any task may Set, Get and read the counters; one mutex guards the items.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>

#include "zarn-core/base/mutex.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/task/select.h"
#include "zarn-core/task/task.h"

namespace memcache {

struct Options {
  // Each Set adds a random whole number of seconds below this to the time-to-live, so that items
  // set together do not all expire together. 0: none.
  uint64_t maxAdditionalTtlSecs = 0;
  // Required: the uptime items expire on, in seconds (the process's, from the start-up).
  std::function<uint64_t()> uptime;
  // The clock that paces the purging; the real one when null.
  task::Clock* clock = nullptr;
};

template <class K, class V>
class MemCache {
 public:
  // MemCache starts the purging task, which runs every 2 × defaultTtl − 1 seconds (every second
  // for a defaultTtl of 0). REQUIRES: defaultTtl >= 0.
  explicit MemCache(std::chrono::seconds defaultTtl, Options options = {})
      : defaultTtl_(defaultTtl),
        maxAdditionalTtlSecs_(options.maxAdditionalTtlSecs),
        uptime_(std::move(options.uptime)),
        purger_(task::Go("memcachePurge", [this, clock = options.clock ? options.clock : &task::RealClock()] {
          purgeUntilClosed(*clock);
        })) {}

  MemCache(const MemCache&) = delete;
  MemCache& operator=(const MemCache&) = delete;
  ~MemCache() { Close(); }

  // Set stores `value` under `key` for `ttl`, or the default time-to-live, plus the random
  // addition. REQUIRES: ttl >= 0.
  void Set(const K& key, V value, std::optional<std::chrono::seconds> ttl = std::nullopt) EXCLUDES(mu_) {
    uint64_t seconds = ttl.value_or(defaultTtl_).count();
    base::MutexLock lock(mu_);
    if (maxAdditionalTtlSecs_ > 0) seconds += std::uniform_int_distribution<uint64_t>(0, maxAdditionalTtlSecs_ - 1)(rng_);
    items_.insert_or_assign(key, Item{std::move(value), uptime_() + seconds});
  }

  // Get returns the value of `key` while it has not expired (a hit); an expired item is deleted.
  // An expired or absent key is a miss.
  std::optional<V> Get(const K& key) EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    auto it = items_.find(key);
    if (it != items_.end() && uptime_() < it->second.expireTs) {
      hits_++;
      return it->second.value;
    }
    if (it != items_.end()) items_.erase(it);
    misses_++;
    return std::nullopt;
  }

  uint64_t Hits() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return hits_;
  }
  uint64_t Misses() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return misses_;
  }
  // Len is the number of items held, expired ones not yet deleted included.
  size_t Len() const EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    return items_.size();
  }

  // Close ends the purging task and waits for it. The cache itself stays usable. Idempotent.
  void Close() {
    std::call_once(closeOnce_, [this] {
      closing_.Close();
      purger_.Join();
    });
  }

 private:
  struct Item {
    V value;
    uint64_t expireTs;  // uptime seconds
  };

  void purgeUntilClosed(task::Clock& clock) {
    const auto period = defaultTtl_.count() > 0 ? 2 * defaultTtl_ - std::chrono::seconds(1) : std::chrono::seconds(1);
    auto next = clock.SteadyNow() + period;
    while (task::Select(task::OnNotice(closing_), task::Until(clock, next)).index != 0) {
      purge();
      next += period;
    }
  }

  void purge() EXCLUDES(mu_) {
    base::MutexLock lock(mu_);
    const uint64_t now = uptime_();
    std::erase_if(items_, [now](const auto& item) { return item.second.expireTs <= now; });
  }

  // Constant after construction.
  const std::chrono::seconds defaultTtl_;
  const uint64_t maxAdditionalTtlSecs_;
  const std::function<uint64_t()> uptime_;

  // State below is protected by mu_.
  mutable base::Mutex mu_;
  std::unordered_map<K, Item> items_ GUARDED_BY(mu_);
  uint64_t hits_ GUARDED_BY(mu_) = 0;
  uint64_t misses_ GUARDED_BY(mu_) = 0;
  std::mt19937_64 rng_ GUARDED_BY(mu_){std::random_device{}()};

  task::Notice closing_;
  std::once_flag closeOnce_;
  // Last member: started once everything it touches exists.
  task::Task purger_;
};

}  // namespace memcache
