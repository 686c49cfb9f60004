// The digest queue: the one path by which the digest text of each query ID reaches the service,
// once. Producers offer (query ID, digest) pairs from any task and never wait; the queue
// remembers the IDs it has taken in a fixed-capacity LRU set and a sender task delivers the new
// ones in batches, once per tick, growing the batch while the service copes and shrinking it
// when it does not.
//
//   auto sub = oneSec->Subscribe("DigestQueue");
//   ASSIGN_OR_RETURN(std::unique_ptr<queries::DigestQueue> digests,
//                    queries::NewDigestQueue(queries::kQueueSize, opts.maxQuerySlots, opts.queryObfuscation,
//                                            std::make_unique<queries::ServiceApi>(services.Queries),
//                                            sub->C(), [&sub] { sub->Unsubscribe(); }, checkins));
//   digests->QueueQueryDigest(id, 0, "", digestText, std::nullopt);   // from any task
//   ...
//   oneSec->Stop();          // at exit: the sender ends with its ticks
//   digests->Close();
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-agents/proto/utils/lru.h"
#include "zarn-api-client/records_queries.h"
#include "zarn-api-client/services.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/base/result.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/task.h"

namespace queries {

// The capacity of the agent's record queue and of the sender's pending list.
inline constexpr size_t kQueueSize = 2000;
// The sender's first batch size.
inline constexpr size_t kFirstBatch = 64;
// The sender's check-in name.
inline constexpr std::string_view kCheckinName = "SendDigestsToAPI";

// QueueStatus is a producer's answer from QueueQueryDigest.
enum class QueueStatus : uint8_t {
  kQueued = 1,     // new: queued for the service and remembered
  kKnown = 2,      // already taken (now the most recent), or refused as invalid
  kQueueFull = 3,  // the record queue is full or closed: not queued, not remembered
};

// ApiClient is what the sender needs of the service.
class ApiClient {
 public:
  virtual ~ApiClient() = default;
  // BulkCreate stores `queries` at the service; the error says why it did not.
  virtual base::Status BulkCreate(const std::vector<api::Query>& queries) = 0;
};

// ServiceApi sends through the service's queries operations (PUT "/queries").
class ServiceApi final : public ApiClient {
 public:
  // REQUIRES: service outlives this object.
  explicit ServiceApi(api::QueriesService& service) : service_(service) {}
  base::Status BulkCreate(const std::vector<api::Query>& queries) override {
    return service_.BulkCreate(queries).status;
  }

 private:
  api::QueriesService& service_;
};

// DigestQueue takes digests from producers and has its sender task deliver them.
// Thread-safe: QueueQueryDigest, Close and Refused may be called from any task.
class DigestQueue {
 public:
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;
  // Closes the record queue and waits for the sender, which ends at its next tick (or when its
  // ticks close).
  ~DigestQueue();

  // QueueQueryDigest offers a digest and never blocks. An ID of 0 or an empty digest is refused
  // as kKnown. A known ID becomes the most recently used and is kKnown. A new one is queued and
  // remembered (kQueued), or, when the record queue has no room, neither (kQueueFull) so that a
  // later offer tries again. The texts are copied only into a queued record: the offer of a
  // known ID allocates nothing.
  QueueStatus QueueQueryDigest(uint64_t id, uint32_t created, std::string_view type, std::string_view digest,
                               std::optional<std::map<std::string, std::vector<std::string>>> tags);

  // Close closes the record queue: later offers are refused, and the sender sends what it holds
  // in one batch at its next tick and ends.
  void Close() { digestChan_.Close(); }

  // Refused counts the offers of new IDs the record queue had no room for.
  uint64_t Refused() const { return refused_.load(std::memory_order_relaxed); }

 private:
  friend base::Result<std::unique_ptr<DigestQueue>> NewDigestQueue(
      size_t, int64_t, int, std::unique_ptr<ApiClient>, task::Chan<task::TimePoint>&, std::function<void()>,
      checkin::Registry&);

  DigestQueue(size_t queueSize, uint32_t lruCapacity, int obfuscation, std::unique_ptr<ApiClient> apiClient,
              std::function<void()> quitFunc, checkin::Registry& checkins);

  // sendDigestsToAPI is the sender task's body: on every tick it moves the queued records to its
  // pending list and sends a batch of them. See NewDigestQueue for the batch rules.
  void sendDigestsToAPI(task::Chan<task::TimePoint>& ticks);

  // flushQueries sends `records` (none: nothing to do) and logs the outcome; true on success.
  bool flushQueries(const std::vector<api::Query>& records);

  // forget drops `records`' IDs from the known set, so that they are queued again when offered.
  void forget(const std::vector<api::Query>& records);

  // Constant after construction.
  const std::unique_ptr<ApiClient> apiClient_;
  const int obfuscation_;  // 2 or more: only the IDs reach the service
  const size_t queueSize_;
  task::Chan<api::Query> digestChan_;
  const std::function<void()> quitFunc_;
  checkin::Registry& checkins_;

  // State below is protected by dictMu_.
  base::Mutex dictMu_;
  utils::U64Lru dict_ GUARDED_BY(dictMu_);

  std::atomic<uint64_t> refused_{0};

  // Send failures: the first one, then every few minutes with a count, and the recovery. Owned
  // by the sender task.
  common::CurrentError sendErrors_{.interval = common::kRepeatedErrorInterval};

  // Last member: joined first, while the state the sender uses lives.
  std::optional<task::Task> sender_;
};

// NewDigestQueue makes a digest queue with a record queue of `queueSize` and room for the IDs
// of `maxQuerySlots` queries (taken as an unsigned 32-bit number), and starts its sender on
// `ticks`. With `obfuscation` 2 or more the digests are emptied before they are sent.
//
// The sender reports "Started", then after every batch "OK" or "Error" under kCheckinName. Its
// batch starts at kFirstBatch records; after three full batches in a row that leave more than a
// batch pending it doubles, and every failure halves it (to 1 at least). A failure with more than
// half of `queueSize` pending drops them all and forgets their IDs. When `ticks` closes, or at the
// first tick after Close, the sender ends: it runs `quitFunc` (when given) and then reports
// "Exited".
//
// Fails when the slots are 0 or 0xffffffff in their low 32 bits, or `queueSize` is 0.
// REQUIRES: `ticks` and `checkins` outlive the queue.
base::Result<std::unique_ptr<DigestQueue>> NewDigestQueue(size_t queueSize, int64_t maxQuerySlots, int obfuscation,
                                                          std::unique_ptr<ApiClient> apiClient,
                                                          task::Chan<task::TimePoint>& ticks,
                                                          std::function<void()> quitFunc, checkin::Registry& checkins);

}  // namespace queries
