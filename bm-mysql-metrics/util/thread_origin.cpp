#include "bm-mysql-metrics/util/thread_origin.h"

#include "zarn-core/memcache/memcache.h"

namespace mysqlagent::util {
namespace {

memcache::MemCache<std::string, ThreadOrigin>& origins() {
  // Lives as long as the process: readers in other tasks may ask while it exits.
  static auto* cache = new memcache::MemCache<std::string, ThreadOrigin>(std::chrono::seconds(3));
  return *cache;
}

}  // namespace

void SetThreadUserOrigin(std::string_view threadId, std::string user, std::string host) {
  origins().Set(std::string(threadId), ThreadOrigin{std::move(user), std::move(host)});
}

std::optional<ThreadOrigin> GetThreadUserOrigin(std::string_view threadId) {
  return origins().Get(std::string(threadId));
}

}  // namespace mysqlagent::util
