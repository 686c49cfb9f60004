/*
 * Gathers a bounded view of metrics and posted reports in memory and renders it as JSON for a
 * page. Observations become plotted points or per-query time buckets, while posted bodies become
 * events, digests, samples and check-ins. Reports are trimmed to known fields on arrival and
 * stored as serialized JSON, then parsed again when a view is built. Both views take the mutex,
 * drop metric data that has left the time window, and join query IDs to digests as they read. The
 * containers are shared under that one mutex, and the helpers that touch them expect the caller to
 * hold it.
 */
#include "tools/bm-sink/live_page.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace sink {
namespace {

using nlohmann::json;

// Panel is one plot: the metrics named exactly, or every metric between prefix and suffix.
struct Panel {
  std::string_view title;
  std::string_view unit;
  std::vector<std::string_view> names{};
  // A non-empty prefix switches the panel to pattern matching, and names is then ignored.
  std::string_view prefix{};
  std::string_view suffix{};
  // Factor applied to each value before it is stored as a point. The replication delay panel uses
  // 1e-6, so 2500000 microseconds are plotted as 2.5 seconds.
  double scale = 1;
};

// A panel's position in this list is part of the key of each stored series and the index of its
// entry in the page, so the list must not change during a run. Observe stops at the first panel
// that matches, so a metric named in two panels would be plotted in the earlier one.
const std::vector<Panel>& panels() {
  static const std::vector<Panel> kPanels = {
      {.title = "Queries",
       .unit = "per second",
       .names = {"mysql.status.questions", "mysql.status.com_select", "mysql.status.com_insert",
                 "mysql.status.com_update", "mysql.status.com_delete", "mysql.status.com_commit"}},
      {.title = "Threads",
       .unit = "threads",
       .names = {"mysql.status.threads_running", "mysql.status.threads_connected"}},
      {.title = "InnoDB buffer pool",
       .unit = "pages",
       .names = {"mysql.status.innodb_buffer_pool_pages_data", "mysql.status.innodb_buffer_pool_pages_dirty",
                 "mysql.status.innodb_buffer_pool_pages_free"}},
      {.title = "Replication delay", .unit = "seconds", .names = {"mysql.status.replication_delay_us"}, .scale = 1e-6},
      {.title = "InnoDB history list length",
       .unit = "undo log entries",
       .names = {"mysql.status.innodb_history_list_length", "mysql.status.i_s_innodb_metrics.trx_rseg_history_len"}},
      {.title = "InnoDB checkpoint age",
       .unit = "bytes",
       .names = {"mysql.status.innodb_checkpoint_age", "mysql.innodb.checkpoint_distance_bytes"}},
      {.title = "InnoDB pending I/O",
       .unit = "operations",
       .names = {"mysql.status.innodb_data_pending_reads", "mysql.status.innodb_data_pending_writes",
                 "mysql.status.innodb_data_pending_fsyncs", "mysql.status.innodb_os_log_pending_writes",
                 "mysql.status.innodb_os_log_pending_fsyncs", "mysql.innodb.pending_reads",
                 "mysql.innodb.pending_flushlist_writes", "mysql.innodb.pending_normal_aio_reads",
                 "mysql.innodb.pending_normal_aio_writes", "mysql.innodb.pending_log_io",
                 "mysql.innodb.pending_log_flushes", "mysql.innodb.pending_pool_flushes"}},
      {.title = "Query latency bands",
       .unit = "queries per second",
       .prefix = "host.totals.queries.latency.band_",
       .suffix = ".count"},
  };
  return kPanels;
}

constexpr std::string_view kStatusPrefix = "mysql.status.";
constexpr std::string_view kMysqlPrefix = "mysql.";
constexpr std::string_view kQueryPrefix = "host.queries.q.";
constexpr size_t kTopQueries = 10;
constexpr size_t kMaxTasks = 200;
constexpr size_t kMaxNamesPerQuery = 10;  // databases and users kept of one query

// label gives the legend text of a plotted metric.
std::string label(const Panel& panel, std::string_view name) {
  // The subtraction cannot wrap because plots accepted the name first, which makes it longer than
  // prefix and suffix together. "host.totals.queries.latency.band_3.count" gives "3".
  if (!panel.prefix.empty())
    return std::string(name.substr(panel.prefix.size(), name.size() - panel.prefix.size() - panel.suffix.size()));
  // The longer prefix is tried first, since names under it also start with the shorter one.
  // "mysql.status.threads_running" gives "threads_running", and "mysql.innodb.pending_reads" gives
  // "innodb.pending_reads".
  if (name.starts_with(kStatusPrefix)) return std::string(name.substr(kStatusPrefix.size()));
  return std::string(name.starts_with(kMysqlPrefix) ? name.substr(kMysqlPrefix.size()) : name);
}

bool plots(const Panel& panel, std::string_view name) {
  if (!panel.prefix.empty()) {
    // The strict comparison demands at least one character between prefix and suffix, so they
    // cannot overlap and the label is not empty.
    return name.size() > panel.prefix.size() + panel.suffix.size() && name.starts_with(panel.prefix) &&
           name.ends_with(panel.suffix);
  }
  return std::find(panel.names.begin(), panel.names.end(), name) != panel.names.end();
}

// Accepts lowercase digits alone, the form hexId produces, so that IDs from metric names and from
// posted reports meet under the same key.
bool isQueryId(std::string_view id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Returns "" for a missing or non-string value. The cut counts bytes and may split a UTF-8
// character, which is why the results are later serialized with the replace error handler: the
// default one throws on invalid UTF-8.
std::string text(const json& object, const char* key, size_t max) {
  if (!object.contains(key) || !object[key].is_string()) return "";
  std::string s = object[key].get<std::string>();
  if (s.size() > max) s.resize(max);
  return s;
}

// Keeps the number's own JSON type, and turns a missing or non-numeric value into null, so that
// the output has the key either way.
json number(const json& object, const char* key) {
  return object.contains(key) && object[key].is_number() ? object[key] : json(nullptr);
}

// hexId gives a query ID sent as a decimal string as the page's 16 hexadecimal digits, or "".
std::string hexId(const json& object, const char* key) {
  uint64_t id = 0;
  const std::string decimal = text(object, key, 20);
  const auto [end, ec] = std::from_chars(decimal.data(), decimal.data() + decimal.size(), id);
  // The whole string must be one decimal number that fits 64 bits. Empty text and overflow set ec,
  // trailing characters leave end short, and 0 counts as no ID. "255" gives "00000000000000ff".
  if (ec != std::errc() || end != decimal.data() + decimal.size() || id == 0) return "";
  return fmt::format("{:016x}", id);
}

// namedIds gives the query IDs an event names: its digest, then every run of 16 hexadecimal
// digits in its message, each once.
std::vector<std::string> namedIds(const json& event) {
  std::vector<std::string> ids;
  // The digest is either null or a string already formatted by hexId, so it needs no check here.
  // get_ref below throws on a non-string, and Posted stores the message as a string even when the
  // report had none.
  if (event["digest"].is_string()) ids.push_back(event["digest"].get<std::string>());
  const std::string& message = event["message"].get_ref<const std::string&>();
  for (size_t at = 0; at < message.size();) {
    const size_t start = message.find_first_of("0123456789abcdef", at);
    if (start == std::string::npos) break;
    // find_first_not_of gives npos when the run reaches the end of the message, and min turns that
    // into the message size.
    const size_t end = std::min(message.find_first_not_of("0123456789abcdef", start), message.size());
    const std::string_view run = std::string_view(message).substr(start, end - start);
    // A run touching another letter or digit is part of a longer word and does not count. The cast
    // matters because isalnum is undefined for negative char values, which UTF-8 bytes can be.
    const bool word = (start == 0 || !std::isalnum(static_cast<unsigned char>(message[start - 1]))) &&
                      (end == message.size() || !std::isalnum(static_cast<unsigned char>(message[end])));
    // The run is taken at its full length, so 32 hexadecimal digits in a row are rejected instead
    // of being read as two IDs.
    if (run.size() == 16 && word && std::find(ids.begin(), ids.end(), run) == ids.end()) ids.emplace_back(run);
    at = end;
  }
  return ids;
}

// The per-query metrics the view keeps, by what follows the query ID in the name.
double* queryField(auto& bucket, std::string_view metric) {
  // Returns a pointer so that one table serves two uses in Observe: checking on a throwaway bucket
  // that the metric is wanted, then finding the field to update. Null means the metric is not
  // kept.
  if (metric == ".time_us") return &bucket.timeUs;
  if (metric == ".tput") return &bucket.count;
  if (metric == ".rows_examined.tput") return &bucket.rowsExamined;
  if (metric == ".rows_sent.tput") return &bucket.rowsSent;
  if (metric == ".errors.tput") return &bucket.errors;
  if (metric == ".warnings.tput") return &bucket.warnings;
  if (metric == ".p99_latency_us") return &bucket.p99Us;
  return nullptr;
}

// sumOf adds up a query's buckets; its p99 is the highest.
auto sumOf(const auto& query) {
  // The bucket type is taken from the map itself. Percentiles cannot be added, so the highest
  // bucket value stands for the whole query.
  typename std::decay_t<decltype(query.byBucket)>::mapped_type sum;
  for (const auto& [ts, b] : query.byBucket) {
    sum.timeUs += b.timeUs;
    sum.count += b.count;
    sum.rowsExamined += b.rowsExamined;
    sum.rowsSent += b.rowsSent;
    sum.errors += b.errors;
    sum.warnings += b.warnings;
    sum.p99Us = std::max(sum.p99Us, b.p99Us);
  }
  return sum;
}

// summary gives a query's sums as the page shows them, times in seconds.
json summary(const auto& sum) {
  // avg is null for a count of 0, which avoids dividing by zero, and p99 is null when none was
  // recorded. With timeUs 3000000 and count 4, time is 3 and avg is 0.75.
  return {{"time", sum.timeUs / 1e6},
          {"count", sum.count},
          {"avg", sum.count > 0 ? json(sum.timeUs / sum.count / 1e6) : json(nullptr)},
          {"p99", sum.p99Us > 0 ? json(sum.p99Us / 1e6) : json(nullptr)},
          {"rows_examined", sum.rowsExamined},
          {"rows_sent", sum.rowsSent},
          {"errors", sum.errors},
          {"warnings", sum.warnings}};
}

}  // namespace

// Unwanted names are rejected before the mutex is taken. A name under the query prefix goes to the
// query buckets or is dropped, and does not reach the panels.
void LivePage::Observe(const Observation& o) {
  if (o.name.starts_with(kQueryPrefix)) {
    const std::string_view rest = std::string_view(o.name).substr(kQueryPrefix.size());
    // Without a dot the whole rest becomes the ID and the metric is empty, which queryField
    // refuses. "host.queries.q.00000000000000ff.rows_sent.tput" splits into "00000000000000ff" and
    // ".rows_sent.tput".
    const std::string_view id = rest.substr(0, rest.find('.'));
    const std::string_view metric = rest.substr(id.size());
    QueryBucket probe;
    if (!isQueryId(id) || o.type != 'c' || !queryField(probe, metric)) return;
    base::MutexLock lock(mu_);
    // Pruning runs when time moves past the last pruned second, not for each observation. It must
    // come before the lookup, because it can erase entries and so invalidate an iterator, and
    // because it may free room under the limit.
    if (o.ts > prunedTo_) prune(o.ts);
    auto it = queries_.find(id);
    if (it == queries_.end()) {
      // At the limit a new query is dropped, while queries already held go on being updated.
      if (queries_.size() >= limits_.maxQueries) return;
      it = queries_.emplace(std::string(id), QueryTime{}).first;
    }
    // Rounds the timestamp down to its bucket's start: with buckets of 60 seconds, 125 goes to
    // 120. The pointer cannot be null, as the same metric passed the probe above.
    double& value = *queryField(it->second.byBucket[o.ts - o.ts % kQueryBucket], metric);
    // Several observations can land in one bucket. Counts and times add up, while the p99 keeps
    // the highest.
    value = metric == ".p99_latency_us" ? std::max(value, o.value) : value + o.value;
    return;
  }
  const std::vector<Panel>& all = panels();
  for (size_t p = 0; p < all.size(); ++p) {
    if (!plots(all[p], o.name)) continue;
    base::MutexLock lock(mu_);
    if (o.ts > prunedTo_) prune(o.ts);
    // The host is part of the key, so each host gets its own line in the panel.
    const auto key = std::make_pair(p, std::make_pair(o.name, o.host));
    auto it = series_.find(key);
    if (it == series_.end()) {
      if (series_.size() >= limits_.maxSeries) return;
      it = series_.emplace(key, Series{}).first;
    } else if (o.ts <= it->second.lastTs) {
      return;  // a second already plotted
    }
    Series& s = it->second;
    // Must be read before lastTs is updated below. A lastTs of 0 marks a series without an earlier
    // observation, which has no base for a rate.
    const bool seen = s.lastTs != 0;
    if (o.type != 'd') {
      // Values of other types are plotted as they come. A 'd' value is turned into a rate against
      // the previous one.
      s.points.push_back({o.ts, o.value * all[p].scale});
    } else if (seen && o.value >= s.last) {
      // The time difference is above zero, since observations not newer than lastTs returned
      // earlier. Going from 100 at second 10 to 160 at second 13 gives 20 per second, before
      // scaling.
      s.points.push_back({o.ts, (o.value - s.last) / static_cast<double>(o.ts - s.lastTs) * all[p].scale});
    }
    // Updated even when no point was added. After a 'd' value falls, as when a counter restarts,
    // the lower value becomes the base for the next rate.
    s.last = o.value;
    s.lastTs = o.ts;
    while (s.points.size() > limits_.windowSeconds) s.points.pop_front();
    return;
  }
}

// Picks the kind of report by method, path and JSON shape, and ignores whatever fits none of them.
// Each kind has its own size limit.
void LivePage::Posted(std::string_view method, std::string_view path, std::string_view body) {
  // With exceptions off, a malformed body gives a discarded value, which is neither object nor
  // array and so fails each test below.
  const json j = json::parse(body, nullptr, false);
  if (method == "POST" && path == "/v2/events" && j.is_object()) {
    const std::string digest = hexId(j, "digest");
    // The event is rebuilt from a fixed set of keys. This drops unknown fields and gives namedIds
    // the types it relies on.
    json event = {{"start", number(j, "start")},
                  {"host", number(j, "host")},
                  {"level", text(j, "level", limits_.maxText)},
                  {"type", text(j, "type", limits_.maxText)},
                  {"message", text(j, "message", limits_.maxText)},
                  {"digest", digest.empty() ? json(nullptr) : json(digest)},
                  {"metric", text(j, "metric", limits_.maxText)},
                  {"meta", text(j, "meta", limits_.maxMeta)}};
    base::MutexLock lock(mu_);
    events_.push_back(event.dump(-1, ' ', false, json::error_handler_t::replace));
    while (events_.size() > limits_.maxEvents) events_.pop_front();
    return;
  }
  if (method == "PUT" && path == "/v2/queries" && j.is_array()) {
    base::MutexLock lock(mu_);
    for (const json& query : j) {
      uint64_t id = 0;
      const std::string decimal = query.is_object() ? text(query, "id", 20) : "";
      const auto [end, ec] = std::from_chars(decimal.data(), decimal.data() + decimal.size(), id);
      const std::string digest = query.is_object() ? text(query, "digest", limits_.maxText) : "";
      // An entry without a usable ID or digest is skipped and the rest of the array is still
      // taken. A missing ID arrives here as empty text, which from_chars reports as an error.
      if (ec != std::errc() || end != decimal.data() + decimal.size() || digest.empty()) continue;
      const std::string hex = fmt::format("{:016x}", id);
      // A full table still accepts a new digest for an ID it already holds.
      if (digests_.size() < limits_.maxDigests || digests_.contains(hex)) digests_[hex] = digest;
    }
    return;
  }
  if (method == "POST" && path == "/v2/queries/samples" && j.is_array()) {
    base::MutexLock lock(mu_);
    takeSamples(j);
    return;
  }
  // POST /v2/hosts/{host}/agents/{agent}/checkin
  constexpr std::string_view kHosts = "/v2/hosts/", kAgents = "/agents/", kCheckin = "/checkin";
  if (method != "POST" || !path.starts_with(kHosts) || !path.ends_with(kCheckin) || !j.is_object()) return;
  // For "/v2/hosts/7/agents/web/checkin" the middle is "7/agents/web", which gives host 7 and
  // agent "web".
  const std::string_view middle = path.substr(kHosts.size(), path.size() - kHosts.size() - kCheckin.size());
  const size_t agents = middle.find(kAgents);
  uint64_t host = 0;
  // When "/agents/" is absent, agents is npos, and min keeps the parsed range inside the path. The
  // next line then rejects that case before it uses agents as an offset.
  const auto [end, ec] = std::from_chars(middle.data(), middle.data() + std::min(agents, middle.size()), host);
  if (agents == std::string_view::npos || ec != std::errc() || end != middle.data() + agents) return;
  const std::string agent(middle.substr(agents + kAgents.size()));
  if (agent.empty() || agent.find('/') != std::string::npos) return;
  json checkin = {{"host", host},
                  {"agent", agent.substr(0, limits_.maxText)},
                  {"ts", number(j, "ts")},
                  {"version", text(j, "version", limits_.maxText)},
                  {"pid", number(j, "pid")},
                  {"tasks", json::array()}};
  if (j.contains("tasks") && j["tasks"].is_array()) {
    for (const json& task : j["tasks"]) {
      if (!task.is_object()) continue;
      if (checkin["tasks"].size() >= kMaxTasks) break;
      checkin["tasks"].push_back({{"name", text(task, "name", limits_.maxText)},
                                  {"status", text(task, "status", limits_.maxText)},
                                  {"event", text(task, "event", limits_.maxText)},
                                  {"ts", number(task, "ts")}});
    }
  }
  base::MutexLock lock(mu_);
  // The key holds the full agent name although the shown one may be cut, so two agents whose long
  // names begin alike stay apart. A later check-in replaces the earlier one of the same host and
  // agent.
  const auto key = std::make_pair(host, agent);
  if (checkins_.size() >= limits_.maxCheckins && !checkins_.contains(key)) return;
  checkins_[key] = checkin.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Files each sample under its query and keeps the newest arrivals. The caller must hold mu_.
void LivePage::takeSamples(const json& samples) {
  // The text is Base64: cut at a whole group of four characters, at most maxText bytes.
  const size_t maxBase64 = limits_.maxText / 3 * 4;
  for (const json& sample : samples) {
    if (!sample.is_object()) continue;
    const std::string id = hexId(sample, "query");
    if (id.empty()) continue;
    auto it = sampled_.find(id);
    if (it == sampled_.end()) {
      if (sampled_.size() >= limits_.maxSampledQueries) {
        // Room for the new query: the one sampled longest ago goes.
        sampled_.erase(std::min_element(sampled_.begin(), sampled_.end(), [](const auto& a, const auto& b) {
          return a.second.lastTs < b.second.lastTs;
        }));
      }
      it = sampled_.emplace(id, SampledQuery{}).first;
    }
    SampledQuery& query = it->second;
    json kept = {{"ts", number(sample, "ts")},
                 {"latency", number(sample, "latency")},
                 {"db", text(sample, "db", limits_.maxText)},
                 {"user", text(sample, "user", limits_.maxText)},
                 {"origin", text(sample, "origin", limits_.maxText)},
                 {"text", text(sample, "text", maxBase64)},
                 {"truncated", sample.contains("truncated") && sample["truncated"] == true},
                 {"sampleerror", text(sample, "sampleerror", limits_.maxText)},
                 {"samplewarnings", number(sample, "samplewarnings")},
                 {"textEmptyReason", text(sample, "textEmptyReason", limits_.maxText)},
                 {"plan", nullptr},
                 {"plan_cut", false},
                 {"explainError", nullptr}};
    if (sample.contains("plan") && !sample["plan"].is_null()) {
      // A plan may come as JSON text too.
      json plan = sample["plan"];
      // A string that does not parse as JSON is kept as a plain string.
      if (plan.is_string()) {
        json parsed = json::parse(plan.get<std::string>(), nullptr, false);
        if (!parsed.is_discarded()) plan = std::move(parsed);
      }
      // The limit applies to the serialized size. A plan over it is left out whole, since cut JSON
      // would no longer parse; plan stays null and plan_cut tells the page why.
      const bool fits = plan.dump(-1, ' ', false, json::error_handler_t::replace).size() <= limits_.maxPlan;
      kept[fits ? "plan" : "plan_cut"] = fits ? std::move(plan) : json(true);
    }
    if (sample.contains("explainError") && sample["explainError"].is_object()) {
      const json& error = sample["explainError"];
      kept["explainError"] = {{"code", number(error, "code")},
                              {"codeStr", text(error, "codeStr", limits_.maxText)},
                              {"message", text(error, "message", limits_.maxText)}};
    }
    // A missing, negative or fractional timestamp counts as 0, which leaves lastTs unchanged
    // through the max below.
    const uint32_t ts = kept["ts"].is_number_unsigned() ? kept["ts"].get<uint32_t>() : 0;
    query.lastTs = std::max(query.lastTs, ts);
    // Database and user names are kept apart from the samples, each with its latest timestamp, so
    // they remain listed after the samples that brought them have been dropped.
    for (auto [key, seen] : {std::pair{"db", &query.dbs}, std::pair{"user", &query.users}}) {
      const std::string& name = kept[key].get_ref<const std::string&>();
      if (name.empty()) continue;
      // A new name in a full set replaces the one seen longest ago. The max below keeps a late
      // sample from moving a name's timestamp back.
      if (seen->size() >= kMaxNamesPerQuery && !seen->contains(name)) {
        seen->erase(std::min_element(seen->begin(), seen->end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; }));
      }
      (*seen)[name] = std::max((*seen)[name], ts);
    }
    query.samples.push_back(kept.dump(-1, ' ', false, json::error_handler_t::replace));
    while (query.samples.size() > limits_.samplesPerQuery) query.samples.pop_front();
  }
}

// Gives null for an ID without a known digest. The caller must hold mu_.
json LivePage::digestOf(std::string_view id) const {
  const auto digest = digests_.find(id);
  return digest == digests_.end() ? json(nullptr) : json(digest->second);
}

// Digests are looked up at reading time, not when the event is stored, so an event also shows a
// digest that was posted after it.
json LivePage::eventJson(const std::string& stored) const {
  json event = json::parse(stored);
  json& queries = event["queries"] = json::array();
  for (const std::string& id : namedIds(event)) queries.push_back({{"id", id}, {"digest", digestOf(id)}});
  return event;
}

// Removes series and query buckets by age; events, digests, samples and check-ins are bounded by
// count instead. The caller must hold mu_, and iterators into series_ and queries_ may be invalid
// afterwards.
void LivePage::prune(uint32_t now) {
  prunedTo_ = std::max(prunedTo_, now);
  // The test prevents unsigned wraparound when now is smaller than the window. With a window of
  // 3600 and now at 10000, from is 6400.
  const uint32_t from = now > limits_.windowSeconds ? now - limits_.windowSeconds : 0;
  for (auto it = series_.begin(); it != series_.end();) {
    Series& s = it->second;
    while (!s.points.empty() && s.points.front().ts < from) s.points.pop_front();
    // Judged by the last observation, not by the points: a series without points may still hold
    // the base for its next rate.
    it = s.lastTs < from ? series_.erase(it) : std::next(it);
  }
  for (auto it = queries_.begin(); it != queries_.end();) {
    auto& byBucket = it->second.byBucket;
    // Buckets are keyed by their start, so one that straddles the edge goes whole. With buckets of
    // 60 seconds and from at 6410, the bucket starting at 6360 is dropped although it runs to
    // 6419.
    byBucket.erase(byBucket.begin(), byBucket.lower_bound(from));
    it = byBucket.empty() ? queries_.erase(it) : std::next(it);
  }
}

std::string LivePage::Json(uint32_t now) {
  base::MutexLock lock(mu_);
  prune(now);
  json page = {{"now", now}, {"window", limits_.windowSeconds}};
  // References into page stay valid while more keys are added, because nlohmann::json keeps
  // objects in a std::map by default.
  json& shown = page["panels"] = json::array();
  const std::vector<Panel>& all = panels();
  // Each panel gets an entry even without data, so that the panel index in a series key also
  // selects the right entry here.
  for (const Panel& panel : all)
    shown.push_back({{"title", panel.title}, {"unit", panel.unit}, {"series", json::array()}});
  for (const auto& [key, series] : series_) {
    const auto& [p, metric] = key;
    json points = json::array();
    for (const Point& point : series.points) points.push_back({point.ts, point.value});
    shown[p]["series"].push_back(
        {{"label", label(all[p], metric.first)}, {"host", metric.second}, {"points", std::move(points)}});
  }

  struct Top {
    // Points into a key of queries_, so it is valid while the mutex is held and nothing is erased.
    std::string_view id;
    QueryBucket sum;
  };
  std::vector<Top> top;
  for (const auto& [id, query] : queries_) {
    Top t{id, sumOf(query)};
    // Queries without recorded time are left out, so the list can be shorter than kTopQueries.
    if (t.sum.timeUs > 0) top.push_back(t);
  }
  const size_t shownTop = std::min(top.size(), kTopQueries);
  // Sorts just the part that is shown. Equal times are ordered by ID, which keeps the rows from
  // swapping places between two refreshes.
  std::partial_sort(top.begin(), top.begin() + static_cast<ptrdiff_t>(shownTop), top.end(),
                    [](const Top& a, const Top& b) {
                      return a.sum.timeUs > b.sum.timeUs || (a.sum.timeUs == b.sum.timeUs && a.id < b.id);
                    });
  json& queries = page["top_queries"] = json::array();
  for (size_t i = 0; i < shownTop; ++i) {
    json query = summary(top[i].sum);
    query["id"] = top[i].id;
    query["digest"] = digestOf(top[i].id);
    queries.push_back(std::move(query));
  }

  json& events = page["events"] = json::array();
  // Events are appended on arrival, so walking backwards lists the latest arrival first.
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) events.push_back(eventJson(*it));
  json& checkins = page["checkins"] = json::array();
  for (const auto& [key, checkin] : checkins_) checkins.push_back(json::parse(checkin));
  // Metric and host names come from observations and need not be valid UTF-8; the replace handler
  // substitutes bad bytes where the default would throw.
  return page.dump(-1, ' ', false, json::error_handler_t::replace);
}

// An unknown ID is no error: the view has the same keys, with the sums of an empty bucket and
// empty lists.
std::string LivePage::QueryJson(std::string_view id, uint32_t now) {
  base::MutexLock lock(mu_);
  prune(now);
  json view = {{"id", id}, {"digest", digestOf(id)}};
  json& buckets = view["buckets"] = json::array();
  if (const auto it = queries_.find(id); it != queries_.end()) {
    // update merges the sums into view as top-level keys. None of them is named buckets, so the
    // reference taken above stays good.
    view.update(summary(sumOf(it->second)));
    for (const auto& [ts, b] : it->second.byBucket) {
      // Each row is an array of bucket start, count, total seconds and p99 in seconds, or null
      // without a p99.
      buckets.push_back({ts, b.count, b.timeUs / 1e6, b.p99Us > 0 ? json(b.p99Us / 1e6) : json(nullptr)});
    }
  } else {
    view.update(summary(QueryBucket{}));
  }
  json& samples = view["samples"] = json::array();
  json& dbs = view["dbs"] = json::array();
  json& users = view["users"] = json::array();
  // Looked up separately from the metrics, because samples are not pruned by age and may exist for
  // a query that has no buckets left.
  if (const auto it = sampled_.find(id); it != sampled_.end()) {
    for (auto s = it->second.samples.rbegin(); s != it->second.samples.rend(); ++s) samples.push_back(json::parse(*s));
    for (const auto& [name, ts] : it->second.dbs) dbs.push_back(name);
    for (const auto& [name, ts] : it->second.users) users.push_back(name);
  }
  json& events = view["events"] = json::array();
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    json event = eventJson(*it);
    const json& named = event["queries"];
    // An event belongs to the query if its digest field or its message names the ID. Each stored
    // event is parsed for this while the mutex is held, so the cost grows with maxEvents.
    if (std::any_of(named.begin(), named.end(), [&](const json& q) { return q["id"] == id; })) {
      events.push_back(std::move(event));
    }
  }
  return view.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace sink
