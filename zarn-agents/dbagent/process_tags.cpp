/*
 * Collects query tag triples and sends the new ones out in batches, with at most one send running.
 * RunProcessTags feeds the processor from two channels: a triple goes to Add, which filters it and
 * files it under its query in pending_, and a time goes to Tick, which turns pending_ into a
 * batch, reports it and starts a task that calls send_. The owner and that task share inFlight_:
 * the owner sets it before the start and the task clears it last, so Tick passes over a slow send
 * instead of waiting for it.
 */
#include "zarn-agents/dbagent/process_tags.h"

#include <algorithm>
#include <iterator>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "robustly/robustly.h"
#include "zarn-core/digest/digest.h"
#include "zarn-core/task/select.h"
#include "zarn-log/log.h"

namespace dbagent {

void ResultLogger::Report(const std::vector<api::Query>& batch) {
  logging::Debugf("Sent tags for {} queries", batch.size());
}

TagSender SendWith(api::QueriesService& service) {
  return [&service](const std::vector<api::Query>& batch) { return service.BulkCreate(batch); };
}

base::Result<std::unique_ptr<ProcessTags>> ProcessTags::New(TagSettings settings, const digest::Settings& normaliser,
                                                            TagSender send, ResultReporter& reporter,
                                                            task::TimePoint start) {
  // A negative slot count becomes 0 here; cast as it is, -1 would ask for 2^64 - 1 slots.
  ASSIGN_OR_RETURN(sketch::setbyte::Sketch sent,
                   sketch::setbyte::NewSketch(static_cast<uint64_t>(std::max<int64_t>(settings.maxTagSlots, 0))));
  return std::unique_ptr<ProcessTags>(
      new ProcessTags(std::move(settings), normaliser, std::move(send), reporter, std::move(sent), start));
}

ProcessTags::ProcessTags(TagSettings settings, const digest::Settings& normaliser, TagSender send,
                         ResultReporter& reporter, sketch::setbyte::Sketch sent, task::TimePoint start)
    : settings_(std::move(settings)),
      normaliser_(normaliser),
      send_(std::move(send)),
      reporter_(reporter),
      prefix_(fmt::format("agents.{}.querytag.", telemetry::ScrubMetricNameComponent(settings_.programName))),
      sent_(std::move(sent)),
      nextSend_(start + kSendInterval) {}

ProcessTags::~ProcessTags() = default;

void ProcessTags::Add(const QueryTag& tag) {
  if (!normaliser_.TagAllowed(tag.Key)) return;
  // The capacity test comes before the sketch sees the triple. A triple discarded here is thus not
  // marked as seen, and can still go out when it turns up again after the next batch.
  if (pendingCount_ >= capacity_) {
    ++discarded_;
    return;
  }
  key_.clear();
  fmt::format_to(std::back_inserter(key_), "{}:{}:{}", tag.Query, tag.Key, tag.Value);
  switch (sent_.Update(key_)) {
    case sketch::kDefinitelySeen:
      ++definitelySeen_;
      return;
    // A doubtful triple still joins the batch, so doubt leads to a repeated send, not to a lost
    // triple.
    case sketch::kPerhapsSeen:
      ++perhapsSeen_;
      break;
    case sketch::kNeverSeen:
      ++neverSeen_;
      break;
  }
  pending_[tag.Query][tag.Key].push_back(tag.Value);
  ++pendingCount_;
}

std::optional<telemetry::Sample> ProcessTags::Tick(task::TimePoint now) {
  telemetry::Sample sample{
      .Host = settings_.hostId,
      .Timestamp = static_cast<ts::Ts>(std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count())};
  // nextSend_ stays put while nothing is pending, so the first triple after a quiet spell goes out
  // on the next Tick.
  if (now >= nextSend_ && pendingCount_ > 0) {
    if (inFlight_.load()) {
      sample.Add(prefix_ + "send_wait.tput", telemetry::kGauge, 1);
    } else {
      thread_local std::mt19937_64 random{std::random_device{}()};
      const double r = std::uniform_real_distribution<double>(0, 1)(random);
      // r lies in [0, 1), so the next send is due 54 to 66 seconds from now; r = 0.5 gives 60.
      // Counting from now and not from the old nextSend_ keeps a late send from being followed by
      // another at once.
      nextSend_ = now + std::chrono::duration_cast<task::TimePoint::duration>(
                            std::chrono::duration<double>(kSendInterval) * (0.9 + r / 5));
      if (capacity_ < kMaxBatch) capacity_ += kBatchStep;
      std::vector<api::Query> batch;
      batch.reserve(pending_.size());
      for (auto& [query, tags] : pending_) batch.push_back({.Id = query, .Tags = std::move(tags)});
      sample.Add(prefix_ + "new.tput", telemetry::kGauge, static_cast<double>(pendingCount_));
      pending_.clear();
      pendingCount_ = 0;
      reporter_.Report(batch);
      if (!settings_.dryRun) {
        if (sender_) sender_->Join();  // finished: nothing is in flight
        // Set before the task starts: set afterwards, it could overwrite the task's own false and
        // hold back every later batch.
        inFlight_ = true;
        sender_.emplace(robustly::Go("ProcessTagsSend", robustly::OnFault::kExit, [this, batch = std::move(batch)] {
          const api::Reply reply = send_(batch);
          if (!reply.status) {
            logging::Warnln("can't update tags:", reply.status.error().Message());
          } else if (const int status = reply.UnexpectedStatus()) {
            logging::Warnln("can't update tags: HTTP", status);
          }
          inFlight_ = false;
        }));
      }
    }
  }
  // Zero counts are left out, so a quiet Tick ends with an empty sample and returns nothing.
  for (auto [name, count] :
       {std::pair{"sketch.definitely_seen.tput", &definitelySeen_},
        std::pair{"sketch.perhaps_seen.tput", &perhapsSeen_}, std::pair{"sketch.never_seen.tput", &neverSeen_},
        std::pair{"discarded.tput", &discarded_}}) {
    if (*count != 0) sample.Add(prefix_ + name, telemetry::kGauge, static_cast<double>(*count));
    *count = 0;
  }
  if (sample.GetNumMetrics() == 0) return std::nullopt;
  return sample;
}

void RunProcessTags(ProcessTags& tags, task::Chan<QueryTag>& in, task::Chan<task::TimePoint>& ticks,
                    task::Chan<telemetry::Sample>& samples) {
  for (;;) {
    auto r = task::Select(task::OnRecv(in), task::OnRecv(ticks));
    if (r.closed) return;
    if (r.index == 0) {
      tags.Add(r.Received<0>());
    } else if (std::optional<telemetry::Sample> sample = tags.Tick(r.Received<1>())) {
      samples.Send(std::move(*sample));
    }
  }
}

}  // namespace dbagent
