// The query ID provider behind QueryIDProvider: it learns each server digest's text from the
// digest table once, digests it with the agent's normaliser and remembers the query ID, verb
// and sensitive flag; new digests are offered to the digest queue.
//
//   std::unique_ptr<IdProvider> ids = NewQueryIDProvider(
//       {.db = pool, .prefix = prefix, .notify = DigestQueueNotify(digests)});
//   QueryID q = ids->ID(row.digest);    // the first call for a digest waits for its lookup
//   ids->Close();
//
// Lookups run one at a time on the provider's own task, under the digest lock. A lookup that
// finds no text leaves the digest failed (ID 0) until a cleanup forgets it at least 600 s later;
// after 4 failures, or a text that digests to nothing, the digest is given up for good.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "bm-mysql-metrics/perfschema/digest_lock.h"
#include "bm-mysql-metrics/perfschema/query_id_provider.h"
#include "platform/mysql/querier.h"
#include "zarn-agents/action/action.h"
#include "zarn-agents/queries/digest_queue.h"
#include "zarn-core/digest/digest.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/task/task.h"

namespace mysqlagent::perfschema {

// Notify offers a newly learned (query ID, digest) to the digest queue.
using Notify = std::function<queries::QueueStatus(uint64_t id, std::string_view digest)>;

// DigestQueueNotify offers to `digests` (null: nothing is offered).
Notify DigestQueueNotify(queries::DigestQueue* digests);

// The capacity of the lookup request queue.
inline constexpr size_t kRequestQueueSize = 200;
// How often the provider forgets old and failed entries.
inline constexpr task::Duration kCleanupInterval = std::chrono::seconds(900);

struct ProviderSettings {
  mysql::Querier& db;
  std::string prefix;      // the agent's marker comment, before every statement
  DigestLock& digestLock;  // taken around the digest table's statements
  const digest::Settings& normaliser;  // digests the server's digest texts
  action::Actions actions{};  // the statements' action timers; default: events dropped
  Notify notify = {};  // may be empty
  std::function<uint64_t()> uptime;         // required: the process uptime in seconds
  task::Clock* clock = &task::RealClock();  // paces the cleanup and the warm-up's retries
};

// IdProvider is thread-safe: ID may be called from any task until Close.
class IdProvider final : public QueryIDProvider {
 public:
  explicit IdProvider(ProviderSettings settings);
  ~IdProvider() override;

  QueryID ID(std::string_view serverDigest) override;
  void Close() override;

  // Warmup learns the digests of the table's current rows in one statement and logs the outcome.
  // Run once, before the task starts serving.
  void Warmup();

  // Start starts the task that serves the lookups and cleans up every kCleanupInterval.
  void Start();

  // Cleanup forgets the entries that were not asked for in a long time (only in a large map)
  // and the failed ones older than 600 s, counting a failure for each of the latter.
  void Cleanup();

  // Counts for tests and the log: ready entries with an ID, ready entries without one, and
  // given-up digests.
  struct Sizes {
    size_t valid = 0, failed = 0, permanent = 0;
  };
  Sizes Counts() const;

 private:
  struct IdData {
    std::string verb = {};
    uint64_t id = 0;  // 0: the lookup failed
    uint64_t lastseen = 0;
    bool sensitive = false;
  };
  struct Node {
    IdData data;
    task::Notice ready;
  };

  uint64_t uptimeNow() const;
  // serve looks `serverDigest` up and signals its waiters.
  void serve(const std::string& serverDigest);
  // learn digests `text`: the ID, verb and sensitive flag with the digest; nothing when the
  // text digests to nothing.
  std::optional<std::pair<IdData, std::string>> learn(std::string_view text) const;
  // offer notifies the digest queue; during the warm-up a full queue is retried while the
  // warm-up's sleeps last. Returns whether the digest was taken or known.
  bool offer(uint64_t id, std::string_view digest, int* sleepsLeft);
  void run();

  // Constant after construction.
  const ProviderSettings settings_;

  task::Chan<std::string> requests_{kRequestQueueSize};
  task::Notice quit_;

  // State below is protected by mu_.
  mutable base::Mutex mu_;
  std::unordered_map<std::string, IdData> ready_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::shared_ptr<Node>> pending_ GUARDED_BY(mu_);
  std::unordered_map<std::string, uint8_t> failed_ GUARDED_BY(mu_);

  // Last member: joined first, while the state the task uses lives.
  std::optional<task::Task> task_;
};

// NewQueryIDProvider makes a provider, warms it up and starts its task.
std::unique_ptr<IdProvider> NewQueryIDProvider(ProviderSettings settings);

// SharedProvider is the process's one provider, made by the first reader that asks for it.
// Thread-safe.
class SharedProvider {
 public:
  explicit SharedProvider(std::function<std::unique_ptr<QueryIDProvider>()> make) : make_(std::move(make)) {}

  // Get makes the provider on the first call (the others wait for it) and returns it.
  QueryIDProvider& Get();

 private:
  const std::function<std::unique_ptr<QueryIDProvider>()> make_;
  std::once_flag once_;
  std::unique_ptr<QueryIDProvider> provider_;  // written once, under once_
};

}  // namespace mysqlagent::perfschema
