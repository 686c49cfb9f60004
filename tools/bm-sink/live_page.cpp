#include "tools/bm-sink/live_page.h"

#include <algorithm>
#include <charconv>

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
  std::string_view prefix{};
  std::string_view suffix{};
  double scale = 1;
};

const std::vector<Panel>& panels() {
  static const std::vector<Panel> kPanels = {
      {.title = "Queries",
       .unit = "per second",
       .names = {"mysql.status.questions", "mysql.status.com_select", "mysql.status.com_insert",
                 "mysql.status.com_update", "mysql.status.com_delete", "mysql.status.com_commit"}},
      {.title = "Threads", .unit = "threads", .names = {"mysql.status.threads_running", "mysql.status.threads_connected"}},
      {.title = "InnoDB buffer pool",
       .unit = "pages",
       .names = {"mysql.status.innodb_buffer_pool_pages_data", "mysql.status.innodb_buffer_pool_pages_dirty",
                 "mysql.status.innodb_buffer_pool_pages_free"}},
      {.title = "Replication delay", .unit = "seconds", .names = {"mysql.status.replication_delay_us"}, .scale = 1e-6},
      {.title = "Query latency bands",
       .unit = "queries per second",
       .prefix = "host.totals.queries.latency.band_",
       .suffix = ".count"},
  };
  return kPanels;
}

constexpr std::string_view kStatusPrefix = "mysql.status.";
constexpr std::string_view kQueryPrefix = "host.queries.q.";
constexpr size_t kTopQueries = 10;
constexpr size_t kMaxTasks = 200;

// label gives the legend text of a plotted metric.
std::string label(const Panel& panel, std::string_view name) {
  if (!panel.prefix.empty()) return std::string(name.substr(panel.prefix.size(), name.size() - panel.prefix.size() - panel.suffix.size()));
  return std::string(name.starts_with(kStatusPrefix) ? name.substr(kStatusPrefix.size()) : name);
}

bool plots(const Panel& panel, std::string_view name) {
  if (!panel.prefix.empty()) {
    return name.size() > panel.prefix.size() + panel.suffix.size() && name.starts_with(panel.prefix) &&
           name.ends_with(panel.suffix);
  }
  return std::find(panel.names.begin(), panel.names.end(), name) != panel.names.end();
}

bool isQueryId(std::string_view id) {
  return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string text(const json& object, const char* key, size_t max) {
  if (!object.contains(key) || !object[key].is_string()) return "";
  std::string s = object[key].get<std::string>();
  if (s.size() > max) s.resize(max);
  return s;
}

json number(const json& object, const char* key) {
  return object.contains(key) && object[key].is_number() ? object[key] : json(nullptr);
}

}  // namespace

void LivePage::Observe(const Observation& o) {
  if (o.name.starts_with(kQueryPrefix)) {
    const std::string_view rest = std::string_view(o.name).substr(kQueryPrefix.size());
    const std::string_view id = rest.substr(0, rest.find('.'));
    const std::string_view metric = rest.substr(id.size());
    if (!isQueryId(id) || o.type != 'c' || (metric != ".time_us" && metric != ".tput")) return;
    base::MutexLock lock(mu_);
    if (o.ts > prunedTo_) prune(o.ts);
    auto it = queries_.find(id);
    if (it == queries_.end()) {
      if (queries_.size() >= limits_.maxQueries) return;
      it = queries_.emplace(std::string(id), QueryTime{}).first;
    }
    auto& [time, count] = it->second.byBucket[o.ts - o.ts % kQueryBucket];
    (metric == ".time_us" ? time : count) += o.value;
    return;
  }
  const std::vector<Panel>& all = panels();
  for (size_t p = 0; p < all.size(); ++p) {
    if (!plots(all[p], o.name)) continue;
    base::MutexLock lock(mu_);
    if (o.ts > prunedTo_) prune(o.ts);
    const auto key = std::make_pair(p, std::make_pair(o.name, o.host));
    auto it = series_.find(key);
    if (it == series_.end()) {
      if (series_.size() >= limits_.maxSeries) return;
      it = series_.emplace(key, Series{}).first;
    } else if (o.ts <= it->second.lastTs) {
      return;  // a second already plotted
    }
    Series& s = it->second;
    const bool seen = s.lastTs != 0;
    if (o.type != 'd') {
      s.points.push_back({o.ts, o.value * all[p].scale});
    } else if (seen && o.value >= s.last) {
      s.points.push_back({o.ts, (o.value - s.last) / static_cast<double>(o.ts - s.lastTs) * all[p].scale});
    }
    s.last = o.value;
    s.lastTs = o.ts;
    while (s.points.size() > limits_.windowSeconds) s.points.pop_front();
    return;
  }
}

void LivePage::Posted(std::string_view method, std::string_view path, std::string_view body) {
  const json j = json::parse(body, nullptr, false);
  if (method == "POST" && path == "/v2/events" && j.is_object()) {
    json event = {{"start", number(j, "start")},
                  {"host", number(j, "host")},
                  {"level", text(j, "level", limits_.maxText)},
                  {"type", text(j, "type", limits_.maxText)},
                  {"message", text(j, "message", limits_.maxText)}};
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
      if (ec != std::errc() || end != decimal.data() + decimal.size() || digest.empty()) continue;
      const std::string hex = fmt::format("{:016x}", id);
      if (digests_.size() < limits_.maxDigests || digests_.contains(hex)) digests_[hex] = digest;
    }
    return;
  }
  // POST /v2/hosts/{host}/agents/{agent}/checkin
  constexpr std::string_view kHosts = "/v2/hosts/", kAgents = "/agents/", kCheckin = "/checkin";
  if (method != "POST" || !path.starts_with(kHosts) || !path.ends_with(kCheckin) || !j.is_object()) return;
  const std::string_view middle = path.substr(kHosts.size(), path.size() - kHosts.size() - kCheckin.size());
  const size_t agents = middle.find(kAgents);
  uint64_t host = 0;
  const auto [end, ec] = std::from_chars(middle.data(), middle.data() + std::min(agents, middle.size()), host);
  if (agents == std::string_view::npos || ec != std::errc() || end != middle.data() + agents) return;
  const std::string agent(middle.substr(agents + kAgents.size()));
  if (agent.empty() || agent.find('/') != std::string::npos) return;
  json checkin = {{"host", host},           {"agent", agent.substr(0, limits_.maxText)},
                  {"ts", number(j, "ts")},  {"version", text(j, "version", limits_.maxText)},
                  {"pid", number(j, "pid")}, {"tasks", json::array()}};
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
  const auto key = std::make_pair(host, agent);
  if (checkins_.size() >= limits_.maxCheckins && !checkins_.contains(key)) return;
  checkins_[key] = checkin.dump(-1, ' ', false, json::error_handler_t::replace);
}

void LivePage::prune(uint32_t now) {
  prunedTo_ = std::max(prunedTo_, now);
  const uint32_t from = now > limits_.windowSeconds ? now - limits_.windowSeconds : 0;
  for (auto it = series_.begin(); it != series_.end();) {
    Series& s = it->second;
    while (!s.points.empty() && s.points.front().ts < from) s.points.pop_front();
    it = s.lastTs < from ? series_.erase(it) : std::next(it);
  }
  for (auto it = queries_.begin(); it != queries_.end();) {
    auto& byBucket = it->second.byBucket;
    byBucket.erase(byBucket.begin(), byBucket.lower_bound(from));
    it = byBucket.empty() ? queries_.erase(it) : std::next(it);
  }
}

std::string LivePage::Json(uint32_t now) {
  base::MutexLock lock(mu_);
  prune(now);
  json page = {{"now", now}, {"window", limits_.windowSeconds}};
  json& shown = page["panels"] = json::array();
  const std::vector<Panel>& all = panels();
  for (const Panel& panel : all) shown.push_back({{"title", panel.title}, {"unit", panel.unit}, {"series", json::array()}});
  for (const auto& [key, series] : series_) {
    const auto& [p, metric] = key;
    json points = json::array();
    for (const Point& point : series.points) points.push_back({point.ts, point.value});
    shown[p]["series"].push_back(
        {{"label", label(all[p], metric.first)}, {"host", metric.second}, {"points", std::move(points)}});
  }

  struct Top {
    std::string_view id;
    double time;
    double count;
  };
  std::vector<Top> top;
  for (const auto& [id, query] : queries_) {
    Top t{id, 0, 0};
    for (const auto& [ts, value] : query.byBucket) {
      t.time += value.first;
      t.count += value.second;
    }
    if (t.time > 0) top.push_back(t);
  }
  const size_t shownTop = std::min(top.size(), kTopQueries);
  std::partial_sort(top.begin(), top.begin() + static_cast<ptrdiff_t>(shownTop), top.end(),
                    [](const Top& a, const Top& b) { return a.time > b.time || (a.time == b.time && a.id < b.id); });
  json& queries = page["top_queries"] = json::array();
  for (size_t i = 0; i < shownTop; ++i) {
    const auto digest = digests_.find(top[i].id);
    queries.push_back({{"id", top[i].id},
                       {"digest", digest == digests_.end() ? json(nullptr) : json(digest->second)},
                       {"time", top[i].time / 1e6},
                       {"count", top[i].count}});
  }

  json& events = page["events"] = json::array();
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) events.push_back(json::parse(*it));
  json& checkins = page["checkins"] = json::array();
  for (const auto& [key, checkin] : checkins_) checkins.push_back(json::parse(checkin));
  return page.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace sink
