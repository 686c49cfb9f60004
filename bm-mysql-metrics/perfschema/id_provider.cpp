/*
 * Answers digest-to-ID questions from three maps under one mutex: ready_ holds the answers, a
 * failed lookup being an entry with ID 0, pending_ the lookups in flight, and failed_ the failure
 * counts, which outlive those entries. ID replies from the maps, or queues a request and waits. On
 * the provider's task, run takes the requests, and serve queries the server, stores the result and
 * wakes the callers; run also calls Cleanup, which drops aged entries. Warmup fills the maps
 * before Start. The mutex is not held during statements, waits or notifications, so a slow server
 * does not delay answers already known.
 */
#include "bm-mysql-metrics/perfschema/id_provider.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bm-mysql-metrics/collectors/variable_checker.h"
#include "bm-mysql-metrics/perfschema/digest_lock.h"
#include "bm-mysql-metrics/perfschema/server_digest.h"
#include "robustly/robustly.h"
#include "zarn-core/base/memory.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-core/digest/query_id.h"
#include "zarn-core/task/select.h"
#include "zarn-log/log.h"

namespace mysqlagent::perfschema {
namespace {

constexpr std::string_view kTextSQL =
    "SELECT DIGEST_TEXT FROM performance_schema.events_statements_summary_by_digest WHERE DIGEST = '{}' LIMIT 1";
// The table has a row per schema and digest, so grouping leaves one row per digest and MAX picks
// one text. Latest seen come first, so recently used digests get the queue's room first.
constexpr std::string_view kWarmupSQL =
    "SELECT DIGEST, MAX(DIGEST_TEXT) FROM performance_schema.events_statements_summary_by_digest GROUP BY DIGEST "
    "ORDER BY MAX(LAST_SEEN) DESC";
constexpr std::string_view kFetchAction = "Fetch query text";

// A failure count above kMaxFailures gives a digest up; kPermanent marks one given up at once.
constexpr uint8_t kMaxFailures = 3;
// Has to stay above kMaxFailures: ID, Cleanup and Counts recognise a given-up digest by that
// comparison alone.
constexpr uint8_t kPermanent = 4;
// Failed lookups are retried after this long at the soonest.
constexpr uint64_t kRetryAfter = 600;
// Entries with an ID are forgotten after this long unasked, once the map has kLargeMap entries.
constexpr uint64_t kForgetAfter = 4200;
constexpr size_t kLargeMap = 20000;
// The warm-up waits this long for room in a full digest queue, this many times at most.
constexpr auto kWarmupSleep = std::chrono::milliseconds(100);
// The budget covers the whole warm-up, not each digest: 100 sleeps of 100 ms are 10 s in total.
constexpr int kWarmupSleeps = 100;

}  // namespace

Notify DigestQueueNotify(queries::DigestQueue* digests) {
  if (digests == nullptr) return {};
  // Captures the bare pointer, so the queue must outlive every copy of the returned function.
  return [digests](uint64_t id, std::string_view digest) {
    return digests->QueueQueryDigest(id, 0, "", digest, std::nullopt);
  };
}

IdProvider::IdProvider(ProviderSettings settings) : settings_(std::move(settings)) {}

IdProvider::~IdProvider() { Close(); }

uint64_t IdProvider::uptimeNow() const { return settings_.uptime(); }

QueryID IdProvider::ID(std::string_view serverDigest) {
  std::shared_ptr<Node> node;
  bool first = false;
  {
    base::MutexLock lock(mu_);
    const std::string key(serverDigest);
    if (auto it = ready_.find(key); it != ready_.end()) {
      // Only entries with an ID are refreshed. A failed one keeps the time of its lookup;
      // otherwise a digest asked for constantly would never get old enough to be retried.
      if (it->second.id != 0) it->second.lastseen = uptimeNow();
      return QueryID{it->second.id, it->second.verb, it->second.sensitive};
    }
    if (auto it = failed_.find(key); it != failed_.end() && it->second > kMaxFailures) return {};
    // The caller that inserts the node sends the request; later callers share the node and only
    // wait. The local shared_ptr keeps it alive after serve or Close takes it out of the map.
    auto [it, inserted] = pending_.try_emplace(key);
    if (inserted) it->second = std::make_shared<Node>();
    node = it->second;
    first = inserted;
  }
  // Sent outside the mutex: the task takes it to store what it learned.
  if (first && !requests_.Send(std::string(serverDigest))) {
    // A refused request never reaches serve, so the node is removed and signalled here; callers
    // that joined it meanwhile would otherwise wait forever.
    base::MutexLock lock(mu_);
    pending_.erase(std::string(serverDigest));
    node->ready.Close();
  }
  node->ready.Wait();
  // Read without mu_: serve writes the data before it closes the notice. A node closed without a
  // lookup still has its default data, ID 0.
  return QueryID{node->data.id, node->data.verb, node->data.sensitive};
}

std::optional<std::pair<IdProvider::IdData, std::string>> IdProvider::learn(std::string_view text) const {
  digest::Output out = digest::mysql::Digest(settings_.normaliser, text);
  // Both callers take an empty result as final: the same text would digest to nothing again.
  if (out.digest.empty()) return std::nullopt;
  IdData data{.verb = out.verb,
              .id = digest::QueryId(out.digest),
              .lastseen = uptimeNow(),
              .sensitive = digest::mysql::QueryTextMayContainSensitiveData(out.verb, out.digest)};
  return std::pair{std::move(data), std::move(out.digest)};
}

void IdProvider::serve(const std::string& serverDigest) {
  std::string text;
  // The digest goes into the statement: only a well-formed one is looked up.
  if (ValidServerDigest(serverDigest)) {
    base::MutexLock digestLock(settings_.digestLock);
    auto row = collectors::CollectorQuery(settings_.db, settings_.prefix, fmt::format(kTextSQL, serverDigest),
                                          kFetchAction, settings_.actions);
    // A failed statement, a missing row and a NULL text all leave the text empty, like a malformed
    // digest: a failure that may be retried.
    if (row && !row->rows.empty() && !row->rows.front().empty()) text = row->rows.front().front().value_or("");
  }
  const std::optional<std::pair<IdData, std::string>> learned = text.empty() ? std::nullopt : learn(text);
  // Without an ID, lastseen is the time of the failure, from which Cleanup counts the 600 s.
  const IdData data = learned ? learned->first : IdData{.lastseen = uptimeNow()};
  std::shared_ptr<Node> node;
  {
    base::MutexLock lock(mu_);
    if (!text.empty() && !learned) {
      failed_[serverDigest] = kPermanent;
    } else {
      // A success wipes earlier failures, so three failures followed by an answer do not count
      // against a later lookup.
      if (data.id != 0) failed_.erase(serverDigest);
      ready_[serverDigest] = data;
    }
    // Done in the same locked section as the store above: a caller finds the digest in pending_ or
    // in its new place, never in neither, which would start a second lookup.
    if (auto it = pending_.find(serverDigest); it != pending_.end()) {
      node = std::move(it->second);
      pending_.erase(it);
      node->data = data;
    }
  }
  // Waiters are woken before the offer, so they do not depend on the digest queue.
  if (node) node->ready.Close();
  if (data.id != 0) (void)offer(data.id, learned->second, nullptr);
}

bool IdProvider::offer(uint64_t id, std::string_view digest, int* sleepsLeft) {
  if (!settings_.notify) return true;
  for (;;) {
    if (settings_.notify(id, digest) != queries::QueueStatus::kQueueFull) return true;
    // A null budget, as serve passes, means a single try. Warmup's budget is shared by its rows,
    // so once it is spent each further digest gets one try.
    if (sleepsLeft == nullptr || *sleepsLeft <= 0) return false;
    --*sleepsLeft;
    settings_.clock->SleepFor(kWarmupSleep);
  }
}

void IdProvider::Warmup() {
  int fetched = 0, valid = 0, sleeps = kWarmupSleeps, unsent = 0;
  base::MutexLock digestLock(settings_.digestLock);
  auto rows = collectors::CollectorQuery(settings_.db, settings_.prefix, kWarmupSQL, "", settings_.actions);
  if (!rows) {
    logging::Warnf("IdProvider warmup: {} rows fetched, {} valid, {} nodes. Error: {}", fetched, valid,
                   Counts().valid + Counts().failed, rows.error().Message());
    return;
  }
  for (const mysql::Row& row : rows->rows) {
    ++fetched;
    // Skips rows without a usable digest or text, such as the NULL digest under which the server
    // sums up statements that found no room in the table. They leave no failure behind.
    if (row.size() < 2 || !row[0] || !ValidServerDigest(*row[0]) || !row[1] || row[1]->empty()) continue;
    ++valid;
    const std::string& serverDigest = *row[0];
    {
      base::MutexLock lock(mu_);
      if (ready_.contains(serverDigest) || pending_.contains(serverDigest)) continue;
    }
    std::optional<std::pair<IdData, std::string>> learned = learn(*row[1]);
    {
      base::MutexLock lock(mu_);
      if (!learned || learned->first.id == 0) {
        failed_[serverDigest] = kPermanent;
        continue;
      }
      ready_[serverDigest] = learned->first;
    }
    if (!offer(learned->first.id, learned->second, &sleeps)) ++unsent;
  }
  const Sizes sizes = Counts();
  logging::Printf("IdProvider warmup: {} rows fetched, {} valid, {} nodes, {} unused sleeps, {} unsent digests",
                  fetched, valid, sizes.valid + sizes.failed, sleeps, unsent);
}

void IdProvider::Cleanup() {
  const uint64_t up = uptimeNow();
  size_t removedValid = 0, removedFailed = 0, permanent = 0, newPermanent = 0;
  size_t valid = 0, failed = 0, size = 0;
  bool anyFailed = false;
  {
    base::MutexLock lock(mu_);
    size = ready_.size();
    const bool forgetValid = up > kForgetAfter && size >= kLargeMap;
    // The guard keeps the unsigned subtraction from wrapping: up to 600 s of uptime the cutoff is
    // 0 and no failure is older. At 601 it is 1, so a failure from second 0 goes.
    const uint64_t failedBefore = up > kRetryAfter ? up - kRetryAfter : 0;
    for (auto it = ready_.begin(); it != ready_.end();) {
      const IdData& d = it->second;
      if (d.id != 0) {
        ++valid;
        // Whether the map is large was decided before the loop, so one pass may shrink it far
        // below kLargeMap.
        if (forgetValid && d.lastseen + kForgetAfter < up) {
          ++removedValid;
          it = ready_.erase(it);
          continue;
        }
      } else {
        ++failed;
        if (d.lastseen < failedBefore) {
          ++removedFailed;
          // Counts 1 to 3 allow another lookup, the fourth gives up. Equality, not a greater-than,
          // reports a digest as new just once. The key is read before the erase below invalidates
          // it.
          if (++failed_[it->first] == kMaxFailures + 1) ++newPermanent;
          it = ready_.erase(it);
          continue;
        }
      }
      ++it;
    }
    for (const auto& [_, count] : failed_) permanent += count > kMaxFailures;
    anyFailed = !failed_.empty();
    base::ShrinkIfSparse(ready_);
  }
  const size_t removed = removedValid + removedFailed;
  if (removed == 0) return;
  if (removed >= base::kManyFreed) base::ReleaseFreedHeap();
  std::string perma;
  if (anyFailed) perma = fmt::format("; {} perma-errors [{} new]", permanent, newPermanent);
  logging::Printf("IDProvider discarded {}+{}={} items [{}+{}={} -> {}+{}={}]{}", removedValid, removedFailed, removed,
                  valid, failed, size, valid - removedValid, failed - removedFailed, size - removed, perma);
}

IdProvider::Sizes IdProvider::Counts() const {
  base::MutexLock lock(mu_);
  Sizes s;
  for (const auto& [_, d] : ready_) (d.id != 0 ? s.valid : s.failed)++;
  for (const auto& [_, count] : failed_) s.permanent += count > kMaxFailures;
  return s;
}

void IdProvider::run() {
  task::SteadyTime nextCleanup = settings_.clock->SteadyNow() + kCleanupInterval;
  for (;;) {
    auto r = task::Select(task::OnRecv(requests_), task::OnNotice(quit_), task::Until(*settings_.clock, nextCleanup));
    switch (r.index) {
      case 0:
        if (r.closed) return;
        serve(r.Received<0>());
        break;
      case 1:
        return;
      default:
        Cleanup();
        // Counted from the end of the cleanup, so a slow one does not make the next follow at
        // once.
        nextCleanup = settings_.clock->SteadyNow() + kCleanupInterval;
    }
  }
}

void IdProvider::Start() {
  task_.emplace(robustly::Go("IDProvider", robustly::OnFault::kExit, [this] { run(); }));
}

void IdProvider::Close() {
  // Both are closed before the join, which would otherwise wait for a loop that has no reason to
  // end. A lookup already running finishes first and its callers get its result.
  quit_.Close();
  requests_.Close();
  if (task_) {
    task_->Join();
    task_.reset();
  }
  // Nobody serves the lookups still waiting: they end without an ID.
  std::vector<std::shared_ptr<Node>> waiting;
  {
    base::MutexLock lock(mu_);
    for (auto& [_, node] : pending_) waiting.push_back(std::move(node));
    pending_.clear();
  }
  for (const std::shared_ptr<Node>& node : waiting) node->ready.Close();
}

std::unique_ptr<IdProvider> NewQueryIDProvider(ProviderSettings settings) {
  auto provider = std::make_unique<IdProvider>(std::move(settings));
  provider->Warmup();
  provider->Start();
  return provider;
}

QueryIDProvider& SharedProvider::Get() {
  // If make_ throws, call_once leaves the flag unset and the next caller tries again.
  std::call_once(once_, [this] { provider_ = make_(); });
  return *provider_;
}

}  // namespace mysqlagent::perfschema
