/*
 * Takes query digests from producers and has one sender task deliver them to the service in
 * batches. A record goes from QueueQueryDigest through digestChan_ into the sender's own pending
 * list, and flushQueries gets a copy of the front of that list. Both sides share the known IDs
 * under dictMu_, while the pending list, batch size and streak are locals of the sender and need
 * no lock. An ID is remembered when its record is queued, not when it is sent, so dropping a
 * backlog must also forget its IDs.
 */
#include "zarn-agents/queries/digest_queue.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "robustly/robustly.h"
#include "zarn-log/log.h"

namespace queries {
namespace {

// How many IDs the debug line of a batch lists before it only counts the rest.
constexpr size_t kListedIds = 6;

// A full-batch success streak of this length, with a backlog left, doubles the batch.
constexpr int kStreakToGrow = 3;

}  // namespace

base::Result<std::unique_ptr<DigestQueue>> NewDigestQueue(size_t queueSize, int64_t maxQuerySlots, int obfuscation,
                                                          std::unique_ptr<ApiClient> apiClient,
                                                          task::Chan<task::TimePoint>& ticks,
                                                          std::function<void()> quitFunc, checkin::Registry& checkins) {
  // The cast keeps the low 32 bits: 2^32 becomes 0 and is refused below, 2^32 + 5 becomes 5 and
  // passes. Checking here returns an error where the set's constructor would throw.
  const auto slots = static_cast<uint32_t>(maxQuerySlots);
  if (slots == 0 || slots == utils::U64DlList::kFree) {
    return base::Err(
        fmt::format("digest queue: max-query-slots {} leaves {} slots for known query IDs, "
                    "not between 1 and {}",
                    maxQuerySlots, slots, utils::U64DlList::kFree - 1));
  }
  if (queueSize == 0) return base::Err("digest queue: the record queue needs room for one record at least");
  // The constructor is private and open to this friend only, which std::make_unique is not.
  std::unique_ptr<DigestQueue> queue(
      new DigestQueue(queueSize, slots, obfuscation, std::move(apiClient), std::move(quitFunc), checkins));
  // Started once the object is complete, because the task uses its members through a raw pointer.
  queue->sender_.emplace(
      robustly::Go("DigestQueue", robustly::OnFault::kExit, [q = queue.get(), &ticks] { q->sendDigestsToAPI(ticks); }));
  return queue;
}

DigestQueue::DigestQueue(size_t queueSize, uint32_t lruCapacity, int obfuscation, std::unique_ptr<ApiClient> apiClient,
                         std::function<void()> quitFunc, checkin::Registry& checkins)
    : apiClient_(std::move(apiClient)),
      obfuscation_(obfuscation),
      queueSize_(queueSize),
      digestChan_(queueSize),
      quitFunc_(std::move(quitFunc)),
      checkins_(checkins),
      dict_(lruCapacity) {}

DigestQueue::~DigestQueue() {
  // Must come before the wait: with the queue still open, the sender would end only when its ticks
  // close.
  Close();
  sender_.reset();
}

QueueStatus DigestQueue::QueueQueryDigest(uint64_t id, uint32_t created, std::string_view type, std::string_view digest,
                                          std::optional<std::map<std::string, std::vector<std::string>>> tags) {
  if (id == 0 || digest.empty()) return QueueStatus::kKnown;
  base::MutexLock lock(dictMu_);
  // Touch rather than Push, which would add the ID, and perhaps evict another, before the record
  // has a place.
  if (dict_.Touch(id)) return QueueStatus::kKnown;
  // Only producers fill the queue, all under this lock: a queue without room stays so until the
  // send below, and the record is not built for nothing.
  if (digestChan_.Size() >= queueSize_) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return QueueStatus::kQueueFull;
  }
  api::Query record{
      .Id = id, .Created = created, .Type = std::string(type), .Digest = std::string(digest), .Tags = std::move(tags)};
  // Room was checked under this same lock, so what can still fail the send is Close, which does
  // not take dictMu_.
  if (!digestChan_.TrySend(std::move(record))) {
    refused_.fetch_add(1, std::memory_order_relaxed);
    return QueueStatus::kQueueFull;
  }
  // Still under the lock, so forget cannot run between the send and this line and leave a dropped
  // record's ID remembered.
  dict_.Push(id);
  return QueueStatus::kQueued;
}

void DigestQueue::sendDigestsToAPI(task::Chan<task::TimePoint>& ticks) {
  checkins_.Update(kCheckinName, checkin::kStarted, "");
  std::vector<api::Query> pending;  // grows with the backlog, up to the queue's size
  size_t batch = kFirstBatch;
  int fullBatches = 0;  // successes in a row that sent a whole batch
  while (ticks.Recv()) {
    bool closed = false;
    while (pending.size() < queueSize_) {
      std::optional<api::Query> record = digestChan_.TryRecv();
      if (!record) {
        closed = digestChan_.Closed();
        break;
      }
      if (obfuscation_ >= 2) record->Digest.clear();
      pending.push_back(std::move(*record));
    }
    if (closed) {
      (void)flushQueries(pending);  // the last chance: how it went changes nothing
      break;
    }
    if (pending.empty()) continue;

    // The batch is copied and erased from pending only on success, so a failed one is retried from
    // the same front.
    const size_t m = std::min(batch, pending.size());
    if (flushQueries(std::vector<api::Query>(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(m)))) {
      checkins_.Update(kCheckinName, checkin::kOK, "");
      pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(m));
      if (m < batch) {
        // With 300 pending, three batches of 64 leave 108, more than 64, so the batch becomes 128
        // and the next sends 108. With 200, only 8 are left: no growth, and that short batch
        // resets the streak.
        fullBatches = 0;
      } else if (++fullBatches >= kStreakToGrow && pending.size() > batch) {
        batch *= 2;
        fullBatches = 0;
      }
    } else {
      checkins_.Update(kCheckinName, checkin::kError, "");
      // The failed batch still counts here: with a queue size of 2000, 1001 pending are dropped
      // and 1000 stay.
      if (pending.size() > queueSize_ / 2) {
        forget(pending);
        pending.clear();
      }
      if (batch > 1) batch /= 2;
      fullBatches = 0;
    }
  }
  // Runs on the sender task before the exit is reported, so it still sees the status of the last
  // batch.
  if (quitFunc_) quitFunc_();
  checkins_.Update(kCheckinName, checkin::kExited, "");
}

bool DigestQueue::flushQueries(const std::vector<api::Query>& records) {
  if (records.empty()) return true;
  // Spares formatting the IDs when debug lines are off. Ten records list six IDs and "...(4
  // more)".
  if (logging::Level() >= logging::kDebug) {
    std::vector<std::string> listed;
    for (size_t i = 0; i < std::min(records.size(), kListedIds); ++i)
      listed.push_back(fmt::format("{:016x}", records[i].Id));
    if (records.size() > kListedIds) listed.push_back(fmt::format("...({} more)", records.size() - kListedIds));
    logging::Debugf("-> QueryAPI: [{}]", fmt::join(listed, " "));
  }
  base::Status sent = apiClient_->BulkCreate(records);
  if (!sent) {
    // The count varies from batch to batch; the service's answer says whether it is the same
    // failure.
    sendErrors_.Update(common::SimpleCodedError{
        base::Error(fmt::format("error sending {} digests to the API: {}", records.size(), sent.error().Message())),
        sent.error().Message()});
    return false;
  }
  sendErrors_.Update(sent);
  logging::Debugf("Sent {} Digests to the API without error", records.size());
  return true;
}

void DigestQueue::forget(const std::vector<api::Query>& records) {
  base::MutexLock lock(dictMu_);
  // An ID the set has already evicted is simply not found.
  for (const api::Query& record : records) dict_.Evict(record.Id);
}

}  // namespace queries
