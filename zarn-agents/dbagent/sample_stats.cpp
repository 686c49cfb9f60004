/*
 * Each query event takes two independent paths. RunSampleStats receives events from a channel,
 * stamps them with the current second and passes them to SampleStats::Add, which first offers the
 * digest to the queue and, if it was new, writes a CSV record through QueryLog. Add then asks the
 * filter chain for a verdict, and sample() builds the QuerySample and puts it on the outgoing
 * channel. Neither a failing log nor a full channel stops the flow: the first is only logged, the
 * second is also counted.
 */
#include "zarn-agents/dbagent/sample_stats.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarn-core/base/gotext.h"
#include "zarn-log/log.h"

namespace dbagent {
namespace {

// The application name of the agent's own companion traffic, never sampled.
constexpr std::string_view kOwnApplication = "ZARN";

// csvField appends `field` to `line`, quoted when a reader would otherwise misread it.
void csvField(std::string& line, std::string_view field) {
  // An empty field stays unquoted. A lone \. is quoted because some bulk loaders read it as the
  // end of the data, and a leading blank because some readers trim it.
  const bool quote = field == R"(\.)" || field.find_first_of(",\"\r\n") != std::string_view::npos ||
                     (!field.empty() && (field.front() == ' ' || field.front() == '\t'));
  if (!quote) {
    line += field;
    return;
  }
  line += '"';
  for (char c : field) {
    // A quote inside a quoted field is doubled: a"b becomes "a""b".
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

}  // namespace

std::string FormatTime(std::chrono::system_clock::time_point t) {
  // Rounding down rather than towards zero keeps the fraction positive before 1970: −0.25 s
  // becomes second −1 plus 750,000,000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
  const std::time_t whole = std::chrono::system_clock::to_time_t(secs);
  std::tm utc{};
  gmtime_r(&whole, &utc);
  std::string fraction;
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros, so 250,000,000 ns gives .25 and 1 ns gives
    // .000000001. As nanos is not zero here, trimming stops at a digit and never reaches the dot.
    fraction = fmt::format(".{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}{} +0000 UTC", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, fraction);
}

base::Result<QueryLog> QueryLog::Open(const std::string& path) {
  // The descriptor is opened directly because fopen cannot set the mode. O_APPEND puts every write
  // at the current end of the file, and O_CLOEXEC keeps the descriptor out of programs the agent
  // starts.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0) return base::Err(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    // When fdopen fails, the descriptor still belongs to this function and must be closed; errno
    // is saved first because close may change it. On success the stream owns the descriptor, and
    // fclose releases both.
    const int error = errno;
    ::close(fd);
    return base::Err(fmt::format("open {}: {}", path, std::strerror(error)));
  }
  return QueryLog(file);
}

base::Status QueryLog::Write(const QueryEvent& event) {
  std::string line;
  csvField(line, FormatTime(event.Timestamp()));
  line += ',';
  csvField(line, fmt::format("{}", event.QueryID()));
  line += ',';
  csvField(line, event.Digest());
  line += ',';
  csvField(line, event.Text());
  line += '\n';
  // The record is assembled first and written in one call, then flushed so that it reaches the
  // file at once. Buffered data can also fail at the flush, so both results count.
  if (std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size() || std::fflush(file_.get()) != 0) {
    const int error = errno;
    // The stream's error flag stays set until cleared; clearing it lets the next record start
    // afresh.
    std::clearerr(file_.get());
    return base::Err(std::strerror(error));
  }
  return {};
}

base::Result<SampleStats> SampleStats::New(StatsSettings settings, queries::DigestQueue* digests,
                                           task::Chan<api::QuerySample>* samples) {
  ASSIGN_OR_RETURN(filter::FilterChain chain, filter::NewSampleChain(settings.chain));
  std::optional<QueryLog> log;
  if (!settings.queryLog.empty()) {
    if (base::Result<QueryLog> opened = QueryLog::Open(settings.queryLog)) {
      log.emplace(std::move(*opened));
    } else {
      // Only the chain is essential. The path stays in the settings while log_ remains empty, so
      // Add later notes each new digest it could not log.
      logging::Warnln("query log:", opened.error().Message());
    }
  }
  return SampleStats(std::move(settings), std::move(chain), digests, samples, std::move(log));
}

SampleStats::SampleStats(StatsSettings settings, filter::FilterChain chain, queries::DigestQueue* digests,
                         task::Chan<api::QuerySample>* samples, std::optional<QueryLog> log)
    : settings_(std::move(settings)),
      chain_(std::move(chain)),
      digests_(digests),
      samples_(samples),
      log_(std::move(log)) {}

void SampleStats::Add(const QueryEvent& event, uint32_t now) {
  if (event.IsBlacklisted()) return;
  const uint64_t id = event.QueryID();
  // The tests run from left to right, and QueueQueryDigest has an effect of its own. The null and
  // dry-run checks must therefore precede it, while the log setting comes last so that digests are
  // queued even without a log.
  if (!event.Digest().empty() && digests_ != nullptr && !settings_.dryRun &&
      digests_->QueueQueryDigest(id, 0, "", event.Digest(), std::nullopt) == queries::QueueStatus::kQueued &&
      !settings_.queryLog.empty()) {
    base::Status logged = log_ ? log_->Write(event) : base::Err("no query log");
    if (!logged) logging::Debugf("Couldn't log query {}", id);
  }
  // This comes after the digest step, so the agent's own queries still have their digests queued.
  if (samples_ == nullptr || event.ApplicationName() == kOwnApplication) return;
  // The chain sees an event before its ID is tested, so events with ID 0 also pass through Check.
  // A drop verdict wins over a sample verdict.
  const filter::Result verdict = chain_.Check(now, event);
  if (verdict.Drop() || !verdict.Sample() || id == 0) return;
  sample(event, verdict);
}

void SampleStats::sample(const QueryEvent& event, filter::Result verdict) {
  const uint64_t id = event.QueryID();
  const std::string_view action = event.Action();
  const bool important = verdict.Important();
  const std::string_view which = important ? "important query" : "query";
  std::string_view text = event.Text();
  const bool digestTruncated = settings_.markTruncatedDigests && event.DigestIsTruncated();
  const size_t limit = important ? settings_.maxImportantSampleLength : settings_.maxSampleLength;
  // The limits count bytes, and a text of exactly the limit stays whole: with limit 10, 10 bytes
  // pass and 11 are cut to 10.
  const bool cut = text.size() > limit;
  if (cut) {
    text = text.substr(0, limit);
    logging::Debugf("Sample text for {} {:016x}/{} is too long, truncating sample.", which, id, action);
  } else if (digestTruncated) {
    logging::Debugf("Sample text for {} {:016x}/{} was truncated.", which, id, action);
  } else {
    logging::Debugf("capturing sample for {:016x}/{} db={} len={} warn={} error={} tags={}", id, action,
                    base::Quote(event.Database()), text.size(), event.Warnings() != 0, !event.Error().empty(),
                    event.Tags().size());
  }

  // The strings are copied because the sample waits in a channel after the event is gone. Ts is
  // the event's own time rounded down to the second, not the `now` given to Add, and Latency is in
  // seconds, so 1500 ms becomes 1.5.
  api::QuerySample s{
      .Query = id,
      .Database = std::string(event.Database()),
      .User = std::string(event.User()),
      .Origin = std::string(event.Origin()),
      .ApplicationName = std::string(event.ApplicationName()),
      .Host = settings_.hostId,
      .Ts = static_cast<uint32_t>(
          std::chrono::floor<std::chrono::seconds>(event.Timestamp().time_since_epoch()).count()),
      .Latency = std::chrono::duration<double>(event.Duration()).count(),
      .Text = std::string(text),
      .Truncated = cut || digestTruncated,
      .SampleError = std::string(event.Error()),
      .SampleWarnings = event.Warnings(),
      .ConnectionId = std::string(event.ConnectionId()),
      .TextEmptyReason = std::string(event.TextEmptyReason()),
  };
  if (const auto* planned = dynamic_cast<const QueryEventWithPlan*>(&event); planned && !planned->Plan().empty()) {
    // A plan that is not JSON travels as a JSON string rather than be lost.
    s.Plan = nlohmann::json::parse(planned->Plan(), nullptr, false);
    if (s.Plan.is_discarded()) s.Plan = std::string(planned->Plan());
  }
  if (const auto* internal = dynamic_cast<const QueryEventInternal*>(&event)) s.Internal = internal->Internal();
  // Sending must not wait, since that would hold up the task that drains the event queue.
  if (!samples_->TrySend(std::move(s))) {
    ++lost_;
    logging::Debugf("unable to send sample for {:016x}/{}", id, action);
  }
}

// The time is read anew for each event, so the chain judges it by when it is handled, not by when
// the query ran. Each event is released at the end of its round.
void RunSampleStats(SampleStats& stats, task::Chan<EventPtr>& events) {
  while (std::optional<EventPtr> event = events.Recv()) {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    stats.Add(**event, static_cast<uint32_t>(now.count()));
  }
}

}  // namespace dbagent
