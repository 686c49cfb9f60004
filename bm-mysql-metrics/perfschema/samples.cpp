/*
 * Turns finished statements in a performance-schema history table into query samples, one read per
 * tick. GetSamples takes the server start from StartTimer, queries for rows whose timer_end lies
 * beyond the last one handled, and passes those it can place in time and map to a query ID through
 * the filter chain as SamplingEvents. Text, user and origin stay empty until Text() is called, so
 * whoever needs the last two must call it first. The position kept between ticks (latest,
 * previousRollover, serverStart) is discarded by a restart, and the first read after one finds a
 * new position without sampling.
 */
#include "bm-mysql-metrics/perfschema/samples.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "bm-mysql-metrics/collectors/variable_checker.h"
#include "bm-mysql-metrics/perfschema/digest_lock.h"
#include "bm-mysql-metrics/perfschema/samples_enabled.h"
#include "platform/mysql/error.h"
#include "robustly/robustly.h"
#include "zarn-agents/action/action.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-agents/dbagent/sample_metrics.h"
#include "zarn-agents/queryagent/filter/pattern/pattern.h"
#include "zarn-agents/queryagent/filter/sample_chain.h"
#include "zarn-agents/signals/dyn_sample_text.h"
#include "zarn-core/digest/mysql/mysql.h"
#include "zarn-log/log.h"

namespace mysqlagent::perfschema {
namespace {

constexpr std::string_view kUptimeUnavailableKind = "*perfschema.uptimeUnavailable";
constexpr std::string_view kAgentMetrics = "agents.bm_mysql_metrics.";

// One wrap of the server's picosecond timer (2^64 ps), in seconds.
constexpr double kTimerWrapSeconds = 18446744.0;
// Five wraps are about 1067 days of uptime (5 x 213.5); a row that needs more is counted as a
// failed timestamp.
constexpr int kMaxWrapCorrections = 5;
constexpr uint32_t kWindowAhead = 300;     // seconds after the tick a start may lie
constexpr uint32_t kWindowSpan = 259200;   // three days
constexpr int kSkipAfterUptimeError = 30;  // ticks
constexpr int kSkipAfterRollover = 300;    // ticks
constexpr std::chrono::seconds kSlowUptimeRead{5};
constexpr std::chrono::seconds kQueryLimit{4};
constexpr int64_t kSkewTolerance = 60;  // seconds

template <class T>
std::optional<T> parseInt(const mysql::Cell& cell) {
  // The whole cell must be one number in the range of T: NULL, "", "12a" and an overflowing value
  // all give nullopt instead of a partial result.
  if (!cell) return std::nullopt;
  T value{};
  const char* end = cell->data() + cell->size();
  auto [ptr, ec] = std::from_chars(cell->data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<double> parseDouble(const mysql::Cell& cell) {
  if (!cell) return std::nullopt;
  return collectors::ParseNumber(*cell);
}

// The counters of one tick, in the order of their gauges.
struct TickCounts {
  uint64_t rows = 0, untracked = 0, sent = 0, failedts = 0, failedsend = 0, failedid = 0, failedtext = 0, audit = 0,
           important = 0, ratelimited = 0, dropped = 0;
};

telemetry::Sample countsSample(uint64_t hostId, uint32_t t, const TickCounts& c) {
  telemetry::Sample s{.Host = hostId, .Timestamp = t};
  const std::pair<std::string_view, uint64_t> gauges[] = {{"samples.row_count", c.rows},
                                                          {"samples_untracked.tput", c.untracked},
                                                          {"samples_sent.tput", c.sent},
                                                          {"samples_failedts.tput", c.failedts},
                                                          {"samples_failedsend.tput", c.failedsend},
                                                          {"samples_failedid.tput", c.failedid},
                                                          {"samples_failedtext.tput", c.failedtext},
                                                          {"samples_audit.tput", c.audit},
                                                          {"samples_important.tput", c.important},
                                                          {"samples_ratelimited.tput", c.ratelimited},
                                                          {"samples_dropped.tput", c.dropped}};
  for (const auto& [name, value] : gauges) {
    s.Add(std::string(kAgentMetrics) + std::string(name), telemetry::kGauge, double(value));
  }
  return s;
}

// Row is one scanned row of the new-executions statement.
struct Row {
  uint64_t thread = 0, event = 0;
  // These views point into the cells of the scanned mysql::Row, so a Row must not outlive the
  // result set it came from.
  std::string_view digest, schema, timerEnd, error;
  double timestamp = 0;
  uint64_t durationNs = 0;
  uint32_t warnings = 0;
  std::string_view textHead;  // the first bytes of the text, as many as the marker comment has
};

base::Result<Row> scanRow(const mysql::Row& r) {
  if (r.size() < 10) return base::Err(fmt::format("{} columns, want 10", r.size()));
  Row row;
  // The indexes follow the column order of the select in GetSamples: 0 thread, 1 event, 2 digest,
  // 3 schema, 4 start time, 5 duration, 6 timer_end, 7 error number, 8 warnings, 9 text head.
  // Change both together.
  std::optional<uint64_t> thread = parseInt<uint64_t>(r[0]), event = parseInt<uint64_t>(r[1]),
                          duration = parseInt<uint64_t>(r[5]);
  std::optional<double> timestamp = parseDouble(r[4]);
  std::optional<uint32_t> warnings = parseInt<uint32_t>(r[8]);
  // timer_end is parsed just to prove that it is a number. It is kept as text because it is
  // compared as text and spliced into the next statement.
  if (!thread || !event || !r[2] || !r[3] || !timestamp || !duration || !parseInt<uint64_t>(r[6]) || !r[7] ||
      !warnings) {
    return base::Err(std::string("converting a column: not a value of its type"));
  }
  row.thread = *thread;
  row.event = *event;
  row.digest = *r[2];
  row.schema = *r[3];
  row.timestamp = *timestamp;
  row.durationNs = *duration;
  row.timerEnd = *r[6];
  row.error = *r[7];
  row.warnings = *warnings;
  // The one column that may be NULL; the head then stays empty and cannot match a non-empty marker
  // comment.
  if (r[9]) row.textHead = *r[9];
  return row;
}

// laterTimerEnd tells whether the decimal text `end` is at least `latest`; both are digits only.
bool laterTimerEnd(std::string_view end, std::string_view latest) {
  // Without leading zeros, the longer number is the larger one, so "1000" is later than "999"
  // although it sorts before it as text. For equal lengths, text order is numeric order.
  if (end.size() != latest.size()) return end.size() > latest.size();
  return end >= latest;
}

}  // namespace

bool IsUptimeUnavailable(const base::Error& err) { return err.Kind() == kUptimeUnavailableKind; }

// Runs at most two queries per call. The listed error numbers count as a missing status table and
// move the read from information_schema to performance_schema; the same errors there are final.
// Since usePerfSchema_ stays set, later calls go straight to the second table.
base::Result<StartTime> StartTimer::GetStartTime() {
  for (;;) {
    const std::string sql = prefix_ + "select unix_timestamp()-variable_value, unix_timestamp() from " +
                            (usePerfSchema_ ? "performance_schema" : "information_schema") +
                            ".global_status where variable_name='Uptime'";
    base::Result<mysql::Row> row = db_.QueryRow(sql);
    if (!row) {
      const int number = mysql::Number(row.error());
      if (number != 1109 && number != 1146 && number != 3167) return base::Err(row.error());
      if (usePerfSchema_) {
        return base::Err(base::Error("cannot get Uptime from I_S nor P_S", 0, std::string(kUptimeUnavailableKind)));
      }
      usePerfSchema_ = true;
      continue;
    }
    // The subtraction is read as a double because the server may print it with a fraction or
    // exponent. A negative result is refused before the cast to unsigned, and the cast drops the
    // fraction.
    std::optional<double> start = row->size() >= 2 ? parseDouble((*row)[0]) : std::nullopt;
    std::optional<uint32_t> now = row->size() >= 2 ? parseInt<uint32_t>((*row)[1]) : std::nullopt;
    if (!start || !now || *start < 0) return base::Err(std::string("scanning the server start time: not a number"));
    return StartTime{.start = static_cast<uint64_t>(*start), .now = *now};
  }
}

std::string_view SamplingEvent::Text() const {
  if (fetched_ || event_ == 0 || f_.sensitive) return text_;
  // Set before the query runs, so a failed fetch is not tried again on the next call.
  fetched_ = true;
  const std::string sql = textSql_ + std::to_string(f_.thread) + " AND EVENT_ID=" + std::to_string(event_);
  base::Result<mysql::Row> row;
  {
    // The lock covers the query alone; the origin lookup below runs after its release.
    base::MutexLock lock(digestLock_);
    row = db_.QueryRow(sql);
  }
  // No row or a NULL means the text can no longer be had, for example because the history has
  // moved on, so a missing row is not logged. Clearing event_ makes TextIsEmpty() true from here
  // on.
  if (!row || row->empty() || !(*row)[0]) {
    if (!row && !mysql::IsNoRows(row.error())) logging::Warnln("PS sql text query failed:", row.error().Message());
    event_ = 0;
    text_.clear();
    return text_;
  }
  text_ = std::move(*(*row)[0]);
  const std::string thread = std::to_string(f_.thread);
  // User and origin are filled here and nowhere else, so User() and Origin() give "" before the
  // first Text() call and for a thread the cache does not know.
  if (std::optional<util::ThreadOrigin> origin = origins_.Get(thread)) {
    user_ = std::move(origin->user);
    origin_ = std::move(origin->host);
  }
  // An empty statement text counts as unavailable, which keeps TextIsEmpty() in step with what
  // Text() returns.
  if (text_.empty()) event_ = 0;
  return text_;
}

std::chrono::system_clock::time_point SamplingEvent::Timestamp() const {
  // Rounds down to the whole second, as offerSample does for the sample's own time.
  return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(std::floor(f_.timestamp))));
}

filter::Result AgentQueryFilter::Check(uint32_t, const filter::Event& event, filter::Result in) {
  // Verdicts other than SAMPLE pass through before Text() is touched, which spares them the text
  // query.
  if (!in.Sample()) return in;
  // Must come before the User() and Origin() calls below, because Text() is what fills them.
  const digest::Output out = digest::mysql::Digest(normaliser_, event.Text());
  const uint64_t id = event.QueryID();
  auto send = [&](std::string key, std::string value) {
    if (tags_ != nullptr) tags_->Send(dbagent::QueryTag{.Query = id, .Key = std::move(key), .Value = std::move(value)});
  };
  if (tags_ != nullptr) {
    const std::string_view user = event.User(), db = event.Database(), origin = event.Origin();
    if (!user.empty() && user != "unknown_user" && user != "blank_user") {
      if (std::string s = telemetry::ScrubMetricNameComponent(user); !s.empty()) send("user", std::move(s));
    }
    // GetSamples puts "null_database" in place of an empty schema, so a statement without a
    // database sends no db tag.
    if (!db.empty() && db != "unknown_database" && db != "null_database") {
      if (std::string s = telemetry::ScrubMetricNameComponent(db); !s.empty()) send("db", std::move(s));
    }
    if (!origin.empty()) {
      if (std::string s = dbagent::ScrubOrigin(origin); !s.empty()) send("origin", std::move(s));
    }
  }
  // A separate pass ahead of the sending loop: a statement dropped here sends none of its comment
  // tags, wherever bmopts stands among them.
  for (const digest::Tag& tag : out.tags) {
    if (tag.Name == "bmopts" && tag.Value == "sampleexplain") return in.With(filter::Result::kDrop);
  }
  for (const digest::Tag& tag : out.tags) {
    // A tag whose name scrubs to nothing is skipped, while an empty value is still sent.
    if (std::string name = telemetry::ScrubMetricNameComponent(tag.Name); !name.empty()) {
      send(std::move(name), telemetry::ScrubMetricNameComponent(tag.Value));
    }
  }
  return in;
}

namespace {

// offerSample makes the sample of a SAMPLE verdict and offers it without waiting.
void offerSample(const SampleReader& r, const SamplingEvent& event, filter::Result verdict, TickCounts& c) {
  // Normally costs no query, since AgentQueryFilter has already fetched the text and the event
  // keeps it. A sensitive digest yields "" and is counted under failedtext.
  std::string text(event.Text());
  if (text.empty()) {
    ++c.failedtext;
    return;
  }
  const uint64_t id = event.QueryID();
  // Assumed cut until the last branch proves otherwise. With a limit of 4096, a text of 5000 bytes
  // is shortened to 4096 here; one of exactly 1024 bytes, or one ending in "...", is taken as cut
  // before it arrived and is marked without being changed.
  bool truncated = true;
  const size_t limit = verdict.Important() ? r.maxImportantSampleLength : r.maxSampleLength;
  if (text.size() > limit) {
    text.resize(limit);
    if (verdict.Important()) {
      logging::Debugf("Sample text for important query {:016x}/{} is too long, truncating sample.", id, "query");
    } else {
      logging::Debugf("Sample text for query {:016x}/{} is too long, truncating sample.", id, "query");
    }
  } else if (text.size() == 1024 || text.ends_with("...")) {
    logging::Debugf("Sample text for query {:016x}/{} is truncated.", id, "query");
  } else {
    truncated = false;
    logging::Debugf("capturing sample for {:016x}/{}", id, "query");
  }
  // Latency is in seconds, so a duration of 2500000 ns becomes 0.0025. User and Origin hold their
  // values by now because Text() ran above.
  api::QuerySample sample{.Query = id,
                          .Database = std::string(event.Database()),
                          .User = std::string(event.User()),
                          .Origin = std::string(event.Origin()),
                          .Host = r.hostId,
                          .Ts = static_cast<uint32_t>(std::floor(event.UnixTime())),
                          .Latency = std::chrono::duration<double>(event.Duration()).count(),
                          .Text = std::move(text),
                          .Truncated = truncated,
                          .SampleError = std::string(event.Error()),
                          .SampleWarnings = event.Warnings()};
  // A full channel costs the sample, not time: the reader counts it under failedsend and goes on
  // with the next row.
  if (r.querySamples.TrySend(std::move(sample))) {
    ++c.sent;
  } else {
    logging::Debugf("unable to send sample for {:016x}/{}", id, "query");
    ++c.failedsend;
  }
}

}  // namespace

void GetSamples(const SampleReader& r) {
  if (r.table.empty()) {
    logging::Warn("GetSamples() called with blank sampleTable");
    return;
  }
  logging::Println("using", r.table, "for samples");
  // Declared outside the loop because each SamplingEvent keeps a reference to it and appends its
  // own thread and event IDs.
  const std::string textSql =
      std::string(r.prefix) + "SELECT IFNULL(SQL_TEXT,'') FROM " + r.table + " WHERE THREAD_ID=";
  StartTimer startTimer(r.db, r.prefix);
  // A server that keeps refusing the read is reported once, then summarised.
  common::CurrentError readErrors{.prefix = "PS samples query failed: ", .interval = common::kRepeatedErrorInterval};

  // Set whenever the position can no longer be relied on; the next tick that is not skipped then
  // reads the start time again and begins from "0".
  bool restart = true;
  int skip = 0;
  uint64_t serverStart = 0;
  // The highest timer_end handled, in picoseconds, as decimal text. "0" marks a first read, whose
  // rows set the position but are not sampled.
  std::string latest = "0";
  // How many timer wraps the rows of this position needed; -1 while none has been seen.
  int64_t previousRollover = -1;

  while (std::optional<task::TimePoint> tick = r.ticks.Recv()) {
    const uint32_t now = collectors::TickSecond(*tick);
    // The run-time text switch overrides disable-sampling. While both leave sampling off, restart
    // stays set, so switching it on begins at a fresh position and not with everything that
    // finished meanwhile.
    if (r.disableSampling && !(r.sampleTextOn && r.sampleTextOn())) {
      skip = 0;
      restart = true;
      continue;
    }
    // Skipped ticks are still received, so a pause is counted in ticks and does not leave a
    // backlog.
    if (skip > 0) {
      --skip;
      continue;
    }
    if (restart) {
      const task::SteadyTime began = r.clock.SteadyNow();
      base::Result<StartTime> st = startTimer.GetStartTime();
      if (!st) {
        r.checkin.Error(st.error().Message());
        if (IsUptimeUnavailable(st.error())) {
          logging::Warnln("GetSamplesPS fatal error:", st.error().Message());
          // Neither status table exists, so trying again would not help and the reader ends.
          return;
        }
        logging::Warnln("GetSamplesPS uptime query failed:", st.error().Message());
        // restart is still true, so the start time is read again once the skipped ticks have
        // passed.
        skip = kSkipAfterUptimeError;
        continue;
      }
      // now was taken before the query, so a read that dragged on would add its own delay to the
      // skew computed below.
      if (r.clock.SteadyNow() - began > kSlowUptimeRead) {
        constexpr std::string_view kSlow = "GetSamplesPS uptime query took too long, retrying in 30s";
        r.checkin.Warn(kSlow);
        logging::Warn(kSlow);
        skip = kSkipAfterUptimeError;
        continue;
      }
      uint64_t start = st->start;
      // Moves the server's start onto the agent's clock. With now 1700000000 and a server time of
      // 1700000120 the skew is 120, so a start of 1699990000 becomes 1699989880. Up to 60 seconds
      // either way is left alone.
      const int64_t skew = int64_t(st->now) - int64_t(now);
      if (skew > kSkewTolerance) {
        start -= uint64_t(skew);
        if (serverStart == 0) logging::Warnln("MySQL server time", skew, "seconds in the future");
      } else if (skew < -kSkewTolerance) {
        start += uint64_t(-skew);
        if (serverStart == 0) logging::Warnln("MySQL server time", -skew, "seconds in the past");
      }
      // Affects the log alone, as the position is reset below in either case. Up to 2 seconds is
      // taken as rounding between two reads.
      if (serverStart != 0 && (start > serverStart ? start - serverStart : serverStart - start) > 2) {
        logging::Println("GetSamplesPS restart due to startTime:", fmt::format("{}->{}", serverStart, start));
      }
      serverStart = start;
      latest = "0";
      previousRollover = -1;
    }

    // Timer columns are in picoseconds: dividing by 10^12 gives seconds to add to the server
    // start, and dividing by 1000 gives nanoseconds. The cast to BINARY makes LEFT count bytes,
    // matching prefix.size(). The strict comparison with latest keeps rows already handled from
    // coming back.
    std::string sql = std::string(r.prefix) + "select thread_id, event_id, digest, IFNULL(current_schema,''), " +
                      std::to_string(serverStart) +
                      " + timer_start / 1000000000000, floor((timer_end - timer_start) / 1000), timer_end, "
                      "mysql_errno, warnings, LEFT(CAST(IFNULL(sql_text,'') AS BINARY), " +
                      std::to_string(r.prefix.size()) + ") from " + r.table +
                      " where digest is not null and end_event_id is not null and timer_end > " + latest;
    // Limits a read to 60 seconds of timer time: with latest at 90000000000000 (90 s), ends
    // between 90 s and 150 s qualify. If the position has fallen behind, or the timer has wrapped
    // below it, the read comes back empty and forces a restart.
    if (latest != "0") sql += " and timer_end < (60000000000000+" + latest + ")";
    base::Result<mysql::Rows> rows;
    {
      // Released before the rows are processed, because each text fetch takes the same lock
      // itself. rows is declared outside the block since the scanned rows point into it.
      base::MutexLock lock(r.digestLock);
      auto timer = r.actions.Start("Query " + r.table, kQueryLimit, task::Duration::zero());
      rows = r.db.Query(sql);
      timer->Done();
    }
    if (!rows) {
      r.checkin.Error(rows.error().Message());
      readErrors.Update(base::Status(base::Err(rows.error())));
      // After a failed read the server may have restarted, so its start time and the position are
      // taken anew.
      restart = true;
      continue;
    }
    readErrors.Update(base::Status());

    TickCounts c;
    bool ok = true;
    bool paused = false;
    // Raised row by row and copied to latest after the loop, also when the loop breaks off. latest
    // itself must not change meanwhile: it tells the loop whether this is a first read.
    std::string maxEnd = latest;
    const uint32_t windowEnd = now + kWindowAhead;
    // For now = 1700000000 the window runs from 1699741100 to 1700000300.
    const uint32_t windowStart = windowEnd - kWindowSpan;
    for (const mysql::Row& raw : rows->rows) {
      ++c.rows;
      base::Result<Row> row = scanRow(raw);
      if (!row) {
        logging::Warnln("GetSamples PS scan failed:", row.error().Message());
        ok = false;
        break;
      }
      double timestamp = row->timestamp;
      int64_t k = 0;
      auto outside = [&] { return timestamp < double(windowStart) || timestamp > double(windowEnd); };
      // timer_start begins again at 0 when the timer wraps, which makes the computed start one
      // wrap too early. After 250 days of uptime (21600000 s) it shows about 3153256 s; adding
      // 18446744 once brings the time back into the window, with k = 1.
      while (outside() && k < kMaxWrapCorrections) {
        timestamp += kTimerWrapSeconds;
        ++k;
      }
      // Skipped before maxEnd is raised, so a row with an implausible time cannot move the
      // position.
      if (outside()) {
        ++c.failedts;
        continue;
      }
      // Rows of one position must agree on k. The first one sets it; a different k later means
      // that starts from both sides of a wrap are mixed, where timer_end no longer orders the
      // rows.
      if (previousRollover < 0) {
        if (k > 0) logging::Println("GetSamples currentRollover is", k);
      } else if (k != previousRollover) {
        logging::Warnf("{}: inconsistent timestamp rollover [{}!={}], a rollover just occurred? pausing samples for 5m",
                       r.table, k, previousRollover);
        // Waits 300 ticks, then restarts through paused, which reads the start time and finds a
        // new position.
        skip = kSkipAfterRollover;
        paused = true;
        maxEnd = "0";
        previousRollover = -1;
        ok = false;
        break;
      }
      // The select has no ORDER BY, so a somewhat smaller timer_end is ordinary and leaves maxEnd
      // as it is. One with fewer digits, such as "999" after "1000", ends the pass.
      if (!laterTimerEnd(row->timerEnd, maxEnd)) {
        if (row->timerEnd.size() < maxEnd.size()) {
          logging::Warn(fmt::format("Unexpected timer_end:{} original_latest_timer_end:{} latest_timer_end:{}",
                                    row->timerEnd, latest, maxEnd));
          ok = false;
          break;
        }
      } else {
        maxEnd = std::string(row->timerEnd);
      }
      // The agent's own statements are never sampled; their digests are not even looked up.
      const bool own = !r.prefix.empty() && row->textHead == r.prefix;
      // On a first read the history still holds statements that finished before the reader had a
      // position, so these rows just advance maxEnd.
      if (latest != "0" && !own) {
        const QueryID q = r.provider.ID(row->digest);
        // ID 0 stands for a digest the provider cannot map. Without a tracked function, the other
        // IDs are all accepted.
        if (q.id == 0) {
          ++c.failedid;
        } else if (r.tracked && !r.tracked(q.id)) {
          ++c.untracked;
        } else {
          SamplingEvent event(r.db, r.digestLock, r.origins, textSql,
                              {.thread = row->thread,
                               .event = row->event,
                               .duration = std::chrono::nanoseconds(row->durationNs),
                               .warnings = row->warnings,
                               .database = row->schema.empty() ? "null_database" : std::string(row->schema),
                               .error = row->error == "0" ? "" : std::string(row->error),
                               .timestamp = timestamp,
                               .queryId = q.id,
                               .sensitive = q.sensitive});
          // The text is not fetched yet; that happens when something in the chain, or offerSample,
          // calls Text(). The three flags are counted independently of the outcome, so a dropped
          // execution can also count as rate limited, and a drop wins over a sample.
          const filter::Result verdict = r.chain.Check(now, event);
          if (verdict.RateLimited()) ++c.ratelimited;
          if (verdict.Important()) ++c.important;
          if (verdict.Audit()) ++c.audit;
          if (verdict.Drop()) {
            ++c.dropped;
          } else if (verdict.Sample()) {
            offerSample(r, event, verdict, c);
          }
        }
      }
      previousRollover = k;
    }
    latest = maxEnd;
    // An empty read also restarts: the next tick reads the start time again and the next rows
    // found set the position without being sampled.
    restart = c.rows == 0 || paused;
    r.samples.Send(countsSample(r.hostId, now, c));
    r.checkin.CondOk(ok);
  }
}

// An invalid chain setting or pattern returns its error instead of a partial chain.
// AgentQueryFilter is added last so that it fetches text and sends tags just for executions the
// other filters left as samples. It keeps the normaliser by reference and the tags pointer, so
// both must outlive the chain.
base::Result<filter::FilterChain> SampleChainFrom(const options::Values& v, const digest::Settings& normaliser,
                                                  task::Chan<dbagent::QueryTag>* tags) {
  ASSIGN_OR_RETURN(filter::FilterChain chain, filter::NewSampleChain({.minFamilyTime = v.sample_min_family_time,
                                                                      .sampleInterval = v.sample_interval,
                                                                      .maxSampleSlots = v.max_sample_slots,
                                                                      .rateLimit = v.sample_rate_limit}));
  ASSIGN_OR_RETURN(auto patterns, filter::pattern::New(v.query_whitelist_pattern, v.query_blacklist_pattern));
  chain.Add(std::move(patterns));
  chain.Add(std::make_unique<AgentQueryFilter>(normaliser, tags));
  return chain;
}

// Gives nullopt when sampling is off with no text switch, when no history table is usable, or when
// the chain cannot be built; the last is logged here.
std::optional<task::Task> StartSamples(SampleTask t) {
  const options::Values& v = t.source.options;
  if (v.disable_sampling && !v.dyn_sample_text) return std::nullopt;
  std::string table = PerfSchemaSamplesEnabled({.db = t.source.db,
                                                .prefix = t.source.prefix,
                                                .hostId = v.host_id,
                                                .force = t.source.forceSamples,
                                                .quiet = false,
                                                .disableSampling = v.disable_sampling,
                                                .dynSampleText = v.dyn_sample_text,
                                                .altSamples = t.source.altSamples,
                                                .events = &t.source.events,
                                                .feature = t.feature});
  if (table.empty()) return std::nullopt;
  base::Result<filter::FilterChain> chain = SampleChainFrom(v, t.source.normaliser, t.source.tags);
  if (!chain) {
    logging::Warnln("GetSamplesPS:", chain.error().Message());
    return std::nullopt;
  }
  // Built once and shared with the task body, so a body restarted after a fault goes on with the
  // same filters and their state. The subscription and check-in state are made inside the body,
  // anew for each run.
  auto shared = std::make_shared<filter::FilterChain>(std::move(*chain));
  return robustly::Go(
      "GetSamplesPS", robustly::OnFault::kRestart, [t = std::move(t), table = std::move(table), shared] {
        constexpr std::string_view kName = "GetSamplesPS";
        std::unique_ptr<polytick::Subscriber> sub = t.source.oneSec->Subscribe(std::string(kName));
        std::shared_ptr<checkin::State> state =
            t.source.checkins.StartWithTimeout(std::string(kName), checkin::Duration::zero());
        if (t.feature != nullptr) t.feature->MirrorCheckin(*state);
        checkin::Run(*state, [&] {
          // A negative length option becomes 0 here; cast directly to size_t it would turn into a
          // huge limit.
          GetSamples({.db = t.source.db,
                      .prefix = t.source.prefix,
                      .digestLock = t.digestLock,
                      .origins = t.origins,
                      .actions = t.actions,
                      .table = table,
                      .ticks = sub->C(),
                      .samples = t.source.samples,
                      .querySamples = t.source.querySamples,
                      .chain = *shared,
                      .maxSampleLength = size_t(std::max(t.source.options.max_sample_length, 0)),
                      .maxImportantSampleLength = size_t(std::max(t.source.options.max_important_sample_length, 0)),
                      .provider = t.provider(),
                      .tracked = t.tracked,
                      .checkin = *state,
                      .hostId = t.source.options.host_id,
                      .disableSampling = t.source.options.disable_sampling,
                      .sampleTextOn = [] { return signals::RuntimeSampleText(); }});
        });
        sub->Unsubscribe();
      });
}

}  // namespace mysqlagent::perfschema
