/*
 * Answers address look-ups without making the caller wait for them. Resolve reads the cache under
 * mu_ and queues unknown names on requests_; the worker running serve takes them one at a time,
 * looks them up and stores the outcome for later calls. Failures are cached like successes, until
 * the periodic clearing.
 */
#include "zarn-agents/common/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "robustly/robustly.h"
#include "zarn-core/base/strings.h"
#include "zarn-core/task/select.h"

namespace common {
namespace {}  // namespace

std::vector<uint8_t> SystemLookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return {};
  std::vector<uint8_t> out;
  for (const addrinfo* ai = found; ai != nullptr && out.empty(); ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
      out.assign(b, b + 4);
    } else if (ai->ai_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
      out.assign(b, b + 16);
      if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) out.erase(out.begin(), out.begin() + 12);
    }
  }
  freeaddrinfo(found);
  return out;
}

std::string FormatAddress(const std::vector<uint8_t>& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.size() == 4) return inet_ntop(AF_INET, address.data(), text, sizeof text) ? text : "";
  if (address.size() == 16) return inet_ntop(AF_INET6, address.data(), text, sizeof text) ? text : "";
  return "";
}

// The worker keeps a reference to `clock`, which must outlive the Resolver.
Resolver::Resolver(Lookup lookup, task::Clock& clock)
    : lookup_(lookup ? std::move(lookup) : Lookup(SystemLookup)),
      worker_(robustly::Go("resolver", robustly::OnFault::kExit, [this, &clock] { serve(clock); })) {}

Resolver::~Resolver() {
  // serve sees the notice only between look-ups, so Join waits for one in progress.
  stop_.Close();
  worker_.Join();
}

std::pair<ResolveStatus, std::vector<uint8_t>> Resolver::Resolve(std::string_view name) {
  const std::string key = base::ToLower(base::TrimSpace(name));
  if (key.empty()) return {ResolveStatus::kFailed, {}};
  base::MutexLock lock(mu_);
  auto it = cache_.find(key);
  if (it != cache_.end()) return {it->second.status, it->second.address};
  // Holding mu_ across both steps keeps two callers from queueing the same name, and makes the
  // worker store its answer after the pending entry.
  if (requests_.TrySend(key)) cache_.emplace(key, Entry{});
  return {ResolveStatus::kPending, {}};
}

void Resolver::serve(task::Clock& clock) {
  auto renewal = clock.SteadyNow() + kCacheLifetime;
  for (;;) {
    auto r = task::Select(task::OnRecv(requests_), task::OnNotice(stop_), task::Until(clock, renewal));
    if (r.index == 1 || (r.index == 0 && r.closed)) return;
    if (r.index == 2) {
      base::MutexLock lock(mu_);
      // Pending entries go too, so a name still queued can be queued again.
      cache_.clear();
      renewal += kCacheLifetime;
      continue;
    }
    const std::string name = r.template Received<0>();
    // The look-up runs without mu_, so callers of Resolve are not held up by a slow one.
    std::vector<uint8_t> address = lookup_(name);
    const bool ok = address.size() == 4 || address.size() == 16;
    base::MutexLock lock(mu_);
    cache_.insert_or_assign(name, Entry{ok ? ResolveStatus::kResolved : ResolveStatus::kFailed,
                                        ok ? std::move(address) : std::vector<uint8_t>{}});
  }
}

std::pair<ResolveStatus, std::string> Resolver::ResolveStr(std::string_view name) {
  auto [status, address] = Resolve(name);
  return {status, FormatAddress(address)};
}

}  // namespace common
