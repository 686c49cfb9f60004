/*
 * Turns query events into one telemetry sample a second. Add picks the records an event belongs
 * to, makes one Contribution and adds it to each of them; CloseSecond fills in the p99 values,
 * writes the records and resets them; Prune drops the idle ones. The caches, targets_ and
 * latencies_ hold plain pointers into the record maps, so records must keep their address and a
 * cache must go whenever its records do. Tag records pass a rate check in writeTags that can drop
 * them or turn tagging off for the process. RunSampleMetrics makes these calls from one task.
 */
#include "zarn-agents/dbagent/sample_metrics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "zarn-agents/metricagent/db_status.h"
#include "zarn-core/base/memory.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/base/strings.h"
#include "zarn-core/task/select.h"
#include "zarn-core/uuid/uuid.h"
#include "zarn-log/log.h"

namespace dbagent {
namespace {

using std::chrono::nanoseconds;
using std::chrono::steady_clock;

constexpr std::string_view kUnknownDatabase = "unknown_database";
constexpr std::string_view kUnknownUser = "unknown_user";
constexpr std::string_view kFamilyKinds = "qpcef";
// Latency values closer together than this are left out of the p99 metrics, which bounds the
// quantile work at about 3000 values a second.
constexpr nanoseconds kLatencySpacing{333'333};
constexpr std::chrono::seconds kMisfireInfoInterval{300};
constexpr std::string_view kTagRateEventType = "High Distinct Tag Rate";

// One flag for the whole process, so switching it off in one SampleMetrics stops the tag metrics
// of others too. Relaxed order is enough, as no other data is published through it.
std::atomic<bool> taggingOn{true};

// isComponent tells whether `text` is already what ScrubMetricNameComponent makes of it.
bool isComponent(std::string_view text) {
  // Starting from '_' makes a leading underscore fail like a doubled one: "a_b" passes, "_a" and
  // "a__b" do not. An empty text passes.
  char previous = '_';
  for (char c : text) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '?';
    if (!kept && (c != '_' || previous == '_')) return false;
    previous = c;
  }
  return true;
}

bool isSampleExplain(const QueryEvent& event) {
  return std::ranges::any_of(event.Tags(),
                             [](const digest::Tag& t) { return t.Name == "bmopts" && t.Value == "sampleexplain"; });
}

}  // namespace

bool TaggingEnabled() { return taggingOn.load(std::memory_order_relaxed); }
void SetTagging(bool on) { taggingOn.store(on, std::memory_order_relaxed); }

std::string ScrubOrigin(std::string_view origin) {
  // Only a single ':' separates a port: an IPv6 address has several.
  if (const size_t colon = origin.rfind(':'); colon != std::string_view::npos && origin.find(':') == colon) {
    const std::string_view port = origin.substr(colon + 1);
    // "web1:3306" becomes "web1", while "web1:" and "web1:abc" go to the scrubber whole.
    if (!port.empty() && std::ranges::all_of(port, [](char c) { return c >= '0' && c <= '9'; })) {
      origin = origin.substr(0, colon);
    }
  }
  return telemetry::ScrubMetricNameComponent(origin);
}

base::Result<SampleMetrics> SampleMetrics::New(MetricsSettings settings, MetricsLinks links, uint32_t now) {
  ASSIGN_OR_RETURN(tagrate::Detector detector,
                   tagrate::NewDetector(static_cast<uint64_t>(std::max<int64_t>(settings.maxSampleSlots, 0)), 60,
                                        settings.maxAvgDigestRate, now));
  return SampleMetrics(std::move(settings), std::move(links), std::move(detector), now);
}

SampleMetrics::SampleMetrics(MetricsSettings settings, MetricsLinks links, tagrate::Detector detector, uint32_t now)
    : settings_(std::move(settings)),
      links_(std::move(links)),
      detector_(std::move(detector)),
      lastSecond_(now),
      p99_(quantile::NewTargeted({0.99})) {
  latencies_.reserve(kLatencyEntries);
}

// Finds or makes the record for `key`. At maxRecords a known key still gets its record, but a new
// one gets null and counts in leftOut_, so callers must test the pointer.
FamilyStats* SampleMetrics::record(StatsMap& records, std::string key) {
  if (auto it = records.find(key); it != records.end()) return &it->second;
  if (records.size() >= settings_.maxRecords) {
    ++leftOut_;
    return nullptr;
  }
  return &records.try_emplace(std::move(key)).first->second;
}

// Remembers what `make` built for a raw text, so that scrubbing and the record lookup need not run
// for every event. A null record is remembered too: that text stays without a record until the
// cache is cleared, as Prune does when it makes room. The returned reference holds only until the
// next call for the same dimension, which may clear the cache.
template <class Make>
const SampleMetrics::Target& SampleMetrics::resolve(Dimension& dim, std::string_view raw, Make make) {
  if (auto it = dim.cache.find(raw); it != dim.cache.end()) return it->second;
  // Many raw texts may share a record; the cache is bounded like the records.
  if (dim.cache.size() >= settings_.maxRecords) dim.cache.clear();
  return dim.cache.try_emplace(std::string(raw), make()).first->second;
}

void SampleMetrics::offerTag(uint64_t query, std::string_view key, std::string_view value) {
  // A full queue loses the tag: the source must not wait for the tag processor.
  if (links_.tags != nullptr) links_.tags->TrySend(QueryTag{query, std::string(key), std::string(value)});
}

void SampleMetrics::Add(const QueryEvent& event, steady_clock::time_point arrival) {
  if (event.IsBlacklisted()) return;
  const std::string_view action = event.Action();
  // An event with no action, or one whose first character is not a known kind, is dropped before
  // it touches a counter. That character later becomes the kind in the family's metric name.
  if (action.empty() || kFamilyKinds.find(action.front()) == std::string_view::npos) return;
  ++processed_;
  truncated_ += event.DigestIsTruncated();

  const nanoseconds duration = event.Duration();
  // An event with no duration or a cursor operation still reaches its records, but adds nothing to
  // the histogram or the p99 values.
  const bool counted = duration > nanoseconds::zero() && !event.IsCursorOp();
  const bool explain = isSampleExplain(event);
  const uint64_t id = event.QueryID();
  const bool tagsOn = TaggingEnabled();

  targets_.clear();
  targets_.push_back(&totals_);
  if (auto it = families_.find(id); it != families_.end()) {
    targets_.push_back(&it->second.stats);
  } else if (families_.size() < settings_.maxRecords) {
    targets_.push_back(&families_.try_emplace(id, Family{action.front(), {}}).first->second.stats);
  } else {
    ++leftOut_;
  }

  // The db, user and origin tags of the event, when it produces them.
  const std::string* dbTag = nullptr;
  const std::string* userTag = nullptr;
  const std::string* originTag = nullptr;
  if (settings_.dbMetrics) {
    const Target& db = resolve(dbs_, event.Database(), [&] {
      std::string name = telemetry::ScrubMetricNameComponent(base::TrimSpace(event.Database()));
      if (name.empty()) name = kUnknownDatabase;
      // With digestMetrics only the record key goes through DigestNumbers; the db tag keeps the
      // scrubbed name. An event without a usable database name counts under unknown_database but
      // offers no db tag.
      std::string key = settings_.digestMetrics && name != kUnknownDatabase ? telemetry::DigestNumbers(name) : name;
      return Target{.record = record(dbs_.records, std::move(key)), .name = std::move(name)};
    });
    if (db.record != nullptr) targets_.push_back(db.record);
    if (db.name != kUnknownDatabase) dbTag = &db.name;
  }
  if (settings_.userMetrics && !event.User().empty()) {
    const Target& user = resolve(users_, event.User(), [&] {
      std::string name = telemetry::ScrubMetricNameComponent(base::TrimSpace(event.User()));
      FamilyStats* stats = name.empty() ? nullptr : record(users_.records, name);
      return Target{.record = stats, .name = std::move(name)};
    });
    if (user.record != nullptr) targets_.push_back(user.record);
    if (!user.name.empty() && user.name != kUnknownUser) userTag = &user.name;
  }
  if (settings_.callerMetrics && !event.Origin().empty()) {
    const Target& caller = resolve(callers_, event.Origin(), [&] {
      std::string name = ScrubOrigin(event.Origin());
      FamilyStats* stats = name.empty() ? nullptr : record(callers_.records, name);
      return Target{.record = stats, .name = std::move(name)};
    });
    if (caller.record != nullptr) targets_.push_back(caller.record);
    if (!caller.name.empty()) originTag = &caller.name;
  }
  if (!event.Verb().empty()) {
    const Target& verb = resolve(verbs_, event.Verb(), [&] {
      std::string name = telemetry::ScrubMetricNameComponent(event.Verb());
      return Target{.record = name.empty() ? nullptr : record(verbs_.records, name)};
    });
    if (verb.record != nullptr) targets_.push_back(verb.record);
  }

  if (tagsOn && !explain && (!event.Tags().empty() || dbTag || userTag || originTag)) {
    if (dbTag) offerTag(id, "db", *dbTag);
    if (userTag) offerTag(id, "user", *userTag);
    if (originTag) offerTag(id, "origin", *originTag);
    bool commentTags = false;
    for (const digest::Tag& tag : event.Tags()) {
      // The NUL keeps name and value apart in the cache key: without it "ab" with "c" and "a" with
      // "bc" would share one entry.
      scratch_.assign(tag.Name).push_back('\0');
      scratch_ += tag.Value;
      const Target& t = resolve(tags_, scratch_, [&] {
        Target made{.name = telemetry::ScrubMetricNameComponent(tag.Name),
                    .value = telemetry::ScrubMetricNameComponent(tag.Value)};
        if (!made.name.empty() && !made.value.empty()) {
          made.record = record(tags_.records, made.name + "." + made.value);
        }
        return made;
      });
      if (t.name.empty() || t.value.empty()) continue;
      if (t.record != nullptr) targets_.push_back(t.record);
      detector_->AddTag(t.name, t.value, lastSecond_);
      offerTag(id, t.name, t.value);
      commentTags = true;
    }
    if (commentTags) targets_.push_back(&taggedTotals_);
  }

  std::string_view error = explain ? std::string_view() : event.Error();
  std::string scrubbedError;
  if (!error.empty() && !isComponent(error)) {
    scrubbedError = telemetry::ScrubMetricNameComponent(error);
    error = scrubbedError;
  }
  const Contribution how = Contribution::From(event, counted, !explain, error);
  for (FamilyStats* target : targets_) target->Add(how);

  if (!counted) return;
  histogram_.Add(duration);
  // The histogram has already taken the value; the spacing thins out the p99 input only.
  // lastLatency_ moves only when a value is accepted, so with events 200,000 ns apart the first is
  // taken, the second skipped and the third taken, 400,000 ns after the first.
  if (lastLatency_ != steady_clock::time_point{} && arrival - lastLatency_ < kLatencySpacing) return;
  lastLatency_ = arrival;
  // One entry per record: totals, family, database and verb make four entries for one event.
  // Entries point at totals_ inside this object, so it must not be moved between an Add and the
  // CloseSecond after it.
  for (FamilyStats* target : targets_) {
    if (latencies_.size() == kLatencyEntries) break;
    latencies_.push_back({target, static_cast<uint32_t>(latencies_.size()), static_cast<double>(duration.count())});
  }
}

void SampleMetrics::closeLatencies() {
  // Grouped by record in arrival order, each record's values go through one stream in the order
  // a stream of its own would have seen them.
  std::ranges::sort(latencies_, [](const LatencyEntry& a, const LatencyEntry& b) {
    return std::tie(a.record, a.order) < std::tie(b.record, b.order);
  });
  // Each pass takes one run of entries with the same record. The sort is not stable, so the order
  // field is what keeps arrival order inside a run.
  for (auto group = latencies_.begin(); group != latencies_.end();) {
    p99_.Reset();
    auto end = group;
    for (; end != latencies_.end() && end->record == group->record; ++end) p99_.Insert(end->ns);
    group->record->P99 = p99_.Query(0.99);
    group = end;
  }
  latencies_.clear();
}

std::optional<telemetry::Sample> SampleMetrics::CloseSecond(uint32_t t) {
  lastSecond_ = t;
  if (families_.empty() && !settings_.dryRun) return std::nullopt;
  // Runs before any record is written, since it puts P99 into the records that the loops below
  // write and reset.
  closeLatencies();

  telemetry::Sample sample{.Host = settings_.hostId, .Timestamp = t};
  // Records are reset and not erased, so cached pointers stay good; erasing is left to Prune. Kind
  // 'q' with id 255 gives "host.queries.q.00000000000000ff".
  for (auto& [id, family] : families_) {
    family.stats.Write(sample, fmt::format("host.queries.{}.{:016x}", family.kind, id), true);
    family.stats.Reset();
  }
  if (totals_.Count != 0) totals_.Write(sample, "host.totals.queries", true);
  totals_.Reset();
  for (auto [dim, prefix] : {std::pair{&dbs_, "host.dbs."}, std::pair{&users_, "host.users."},
                             std::pair{&verbs_, "host.verbs."}, std::pair{&callers_, "host.callers."}}) {
    for (auto& [key, stats] : dim->records) {
      stats.Write(sample, fmt::format("{}{}", prefix, key), false);
      stats.Reset();
    }
  }
  writeTags(sample, t);
  histogram_.Write(sample);

  // The test has to come before the two cumulative counters are added, or no sample would ever
  // count as empty.
  if (sample.GetNumMetrics() == 0 && !settings_.dryRun) return std::nullopt;
  sample.Add(agentMetric(".queries.tput"), telemetry::kCumulative, static_cast<double>(processed_));
  sample.Add("host.totals.queries.digest_truncated.tput", telemetry::kCumulative, static_cast<double>(truncated_));
  return sample;
}

void SampleMetrics::writeTags(telemetry::Sample& sample, uint32_t t) {
  if (!TaggingEnabled() || taggedTotals_.Count == 0) {
    for (auto& [key, stats] : tags_.records) stats.Reset();
    taggedTotals_.Reset();
    return;
  }
  sample.Add(agentMetric(".tags.avg_tput"), telemetry::kGauge, detector_->Rate());
  sample.Add(agentMetric(".tags.per_tag_totals"), telemetry::kGauge, static_cast<double>(taggedTotals_.Count));
  sample.Add(agentMetric(".tags.high_rate"), telemetry::kGauge, detector_->HighRate() ? 1 : 0);
  sample.Add(agentMetric(".tags.primed"), telemetry::kGauge, detector_->Primed(t) ? 1 : 0);
  if (detector_->HighRate() && reactToHighTagRate(t)) {
    // A fresh detector forgets the rate that led here, so the next second is not judged by it. If
    // it cannot be made, the old one stays. Either way this second's tag records are dropped
    // unwritten.
    if (auto fresh = tagrate::NewDetector(static_cast<uint64_t>(std::max<int64_t>(settings_.maxSampleSlots, 0)), 60,
                                          settings_.maxAvgDigestRate, t)) {
      detector_.emplace(std::move(*fresh));
    }
    discardTags();
    return;
  }
  // Until the detector is primed, the number of tagged events serves in place of the rate. With
  // maxAvgDigestRate 20, a second with 20 tagged events is dropped and one with 19 is written.
  if (!detector_->Primed(t) &&
      taggedTotals_.Count >= static_cast<uint64_t>(std::max(settings_.maxAvgDigestRate, 0.0))) {
    discardTags();
    return;
  }
  for (auto& [key, stats] : tags_.records) {
    stats.Write(sample, fmt::format("host.queries.tagged.{}", key), false);
    stats.Reset();
  }
  taggedTotals_.Write(sample, "host.totals.queries.tagged", false);
  taggedTotals_.Reset();
}

// Records and cache go together because the cache points into the records. latencies_ does so too,
// but closeLatencies has emptied it earlier in the same CloseSecond.
void SampleMetrics::discardTags() {
  tags_.records.clear();
  tags_.cache.clear();
  taggedTotals_.Reset();
}

// Decides whether a high rate is real and which tag names cause it. True means names were blocked
// or tagging was switched off, and the caller discards the tags; false means a misfire.
bool SampleMetrics::reactToHighTagRate(uint32_t t) {
  const size_t tags = tags_.records.size();
  const auto least = static_cast<int64_t>(settings_.maxAvgDigestRate * 10);
  // With a rate limit of 20, fewer than 200 tag records count as a misfire.
  if (static_cast<int64_t>(tags) < least) {
    ++misfires_;
    const task::TimePoint now = task::RealClock().Now();
    const bool info = !lastMisfireInfo_ || now - *lastMisfireInfo_ >= kMisfireInfoInterval;
    if (info) lastMisfireInfo_ = now;
    logging::Writef(info ? logging::kInfo : logging::kDebug, "tagrate detector misfire: {} < {} tags; misfire number {}",
                    tags, least, misfires_);
    return false;
  }
  std::map<std::string_view, size_t> perName;
  // The first '.' ends the tag name, since record keys are built as name, dot, value. The views
  // point into those keys and are good only until discardTags.
  for (const auto& [key, stats] : tags_.records) ++perName[std::string_view(key).substr(0, key.find('.'))];
  // For 400 tags the limit is 20 values per name, so a name with 21 is blocked. If no name exceeds
  // it there are at least 20 names, and tagging is switched off as a whole.
  const auto limit = static_cast<size_t>(std::floor(std::sqrt(static_cast<double>(tags))));
  bool blocked = false;
  for (const auto& [name, count] : perName) {
    if (count <= limit) continue;
    blocked = true;
    logging::Printf("tag {} triggered the Tag Rate detector [{} in {}; {} tag names], blocking", name, count, tags,
                    perName.size());
    if (links_.denyTag) {
      links_.denyTag(name);
    } else {
      logging::Warnf("cannot blacklist individual tags [{}]; disabling tag metrics", base::Quote(name));
      SetTagging(false);
    }
    if (TaggingEnabled()) {
      sendTagRateEvent(t, "info",
                       fmt::format("High distinct tag rate detected for {}. Tag metrics disabled for that particular tag.",
                                   base::Quote(name)));
    }
  }
  if (blocked && TaggingEnabled()) return true;
  if (!blocked) {
    logging::Warnf("too many tag names [{} names for {} tags], disabling tag metrics", perName.size(), tags);
    SetTagging(false);
  }
  sendTagRateEvent(t, "warn",
                   "High distinct tag rate detected. Tag metrics disabled. Please contact Brindlemoss for support.");
  return true;
}

void SampleMetrics::sendTagRateEvent(uint32_t t, std::string_view level, std::string message) {
  if (links_.events == nullptr) return;
  api::Event event{.Start = t,
                   .UUID = uuid::Rand(),
                   .Host = settings_.hostId,
                   .Type = std::string(kTagRateEventType),
                   .Metric = level == "info" ? agentMetric(".tags.avg_tput") : std::string(),
                   .Level = std::string(level),
                   .Message = std::move(message)};
  if (base::Status sent = links_.events->Create(event); !sent) {
    logging::Warnf("Failed to send high distinct tag rate event [{}]: {}", event.Message, sent.error().Message());
  }
}

void SampleMetrics::Prune() {
  // CloseSecond resets the records, so one is idle when its Count has stayed 0 since then.
  // Families wrap their stats and the other maps hold them directly, hence the two branches.
  const auto idle = [](const auto& entry) {
    if constexpr (requires { entry.second.stats; }) {
      return entry.second.stats.Count == 0;
    } else {
      return entry.second.Count == 0;
    }
  };
  size_t freed = absl::erase_if(families_, idle);
  base::ShrinkIfSparse(families_);
  for (Dimension* dim : {&dbs_, &users_, &verbs_, &callers_, &tags_}) {
    freed += absl::erase_if(dim->records, idle);
    base::ShrinkIfSparse(dim->records);
    dim->cache.clear();  // it may point at dropped records
  }
  if (freed >= base::kManyFreed) base::ReleaseFreedHeap();
}

std::string SampleMetrics::agentMetric(std::string_view suffix) const {
  return fmt::format("agents.{}{}", settings_.agentMetricName, suffix);
}

void RunSampleMetrics(SampleMetrics& metrics, MetricsQueues q) {
  // alive and checkin are signalled only after a sample went out; a second without one signals
  // nothing.
  const auto closeSecond = [&](task::TimePoint at) {
    const auto t = static_cast<uint32_t>(std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count());
    std::optional<telemetry::Sample> sample = metrics.CloseSecond(t);
    if (!sample) return;
    q.samples.Send(std::move(*sample));
    q.alive.Set();
    q.checkin.Ok();
  };
  bool eventsOpen = true;
  for (;;) {
    if (eventsOpen) {
      auto r = task::Select(task::OnRecv(q.events), task::OnRecv(q.seconds), task::OnRecv(q.minutes));
      if (r.closed) {
        // Only the end of the events lets the loop go on, with that channel left out of the
        // select; closed seconds or minutes end the task.
        if (r.index != 0) return;
        eventsOpen = false;
        continue;
      }
      switch (r.index) {
        case 0:
          metrics.Add(*r.Received<0>(), steady_clock::now());
          break;
        case 1:
          closeSecond(r.Received<1>());
          break;
        default:
          metrics.Prune();
      }
    } else {
      // Only a dry run goes on without events, on the seconds alone.
      if (!metrics.DryRun()) return;
      auto r = task::Select(task::OnRecv(q.seconds), task::OnRecv(q.minutes));
      if (r.closed) return;
      if (r.index == 0) {
        closeSecond(r.Received<0>());
      } else {
        metrics.Prune();
      }
    }
  }
}

}  // namespace dbagent
