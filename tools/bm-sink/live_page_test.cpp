#include "tools/bm-sink/live_page.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sink {
namespace {

using nlohmann::json;

// series finds a plotted series by panel title and label, or null.
const json* series(const json& page, std::string_view title, std::string_view label) {
  for (const json& panel : page["panels"]) {
    if (panel["title"] != title) continue;
    for (const json& s : panel["series"]) {
      if (s["label"] == label) return &s;
    }
  }
  return nullptr;
}

TEST(LivePage, PlotsRatesOfTotalsGaugesAndBandsWithinTheWindow) {
  LivePage page({.windowSeconds = 60});
  for (uint32_t ts : {100, 101, 103}) {
    page.Observe({.host = 1, .ts = ts, .name = "mysql.status.questions", .type = 'd', .value = ts * 10.0});
    page.Observe({.host = 1, .ts = ts, .name = "mysql.status.threads_running", .type = 'g', .value = ts - 99.0});
  }
  page.Observe({.host = 1, .ts = 103, .name = "mysql.status.threads_running", .type = 'g', .value = 9});  // again
  page.Observe({.host = 1, .ts = 104, .name = "mysql.status.questions", .type = 'd', .value = 0});  // a restart
  page.Observe({.host = 1, .ts = 105, .name = "mysql.status.questions", .type = 'd', .value = 20});
  page.Observe({.host = 2, .ts = 103, .name = "mysql.status.replication_delay_us", .type = 'g', .value = 2.5e6});
  page.Observe({.host = 1, .ts = 103, .name = "host.totals.queries.latency.band_0000100us_0001000us.count",
                .type = 'c', .value = 7});
  page.Observe({.host = 1, .ts = 103, .name = "mysql.status.not_plotted", .type = 'g', .value = 1});

  const json j = json::parse(page.Json(105));
  ASSERT_NE(series(j, "Queries", "questions"), nullptr) << j.dump();
  EXPECT_EQ((*series(j, "Queries", "questions"))["points"], json::parse("[[101,10.0],[103,10.0],[105,20.0]]"));
  EXPECT_EQ((*series(j, "Threads", "threads_running"))["points"], json::parse("[[100,1.0],[101,2.0],[103,4.0]]"));
  EXPECT_EQ((*series(j, "Replication delay", "replication_delay_us"))["host"], 2);
  EXPECT_EQ((*series(j, "Replication delay", "replication_delay_us"))["points"], json::parse("[[103,2.5]]"));
  EXPECT_EQ((*series(j, "Query latency bands", "0000100us_0001000us"))["points"], json::parse("[[103,7.0]]"));
  EXPECT_EQ(j.dump().find("not_plotted"), std::string::npos);

  const json later = json::parse(page.Json(162));  // the window starts at 102
  EXPECT_EQ((*series(later, "Threads", "threads_running"))["points"], json::parse("[[103,4.0]]"));
  EXPECT_EQ(series(json::parse(page.Json(200)), "Threads", "threads_running"), nullptr);
}

TEST(LivePage, RanksQueriesByTimeWithTheirDigests) {
  LivePage page;
  auto time = [&](std::string_view id, uint32_t ts, double us, double count) {
    page.Observe({.host = 1, .ts = ts, .name = fmt::format("host.queries.q.{}.time_us", id), .type = 'c', .value = us});
    page.Observe({.host = 1, .ts = ts, .name = fmt::format("host.queries.q.{}.tput", id), .type = 'c', .value = count});
  };
  time("00000000000000ff", 100, 2e6, 4);
  time("00000000000000ff", 101, 1e6, 2);
  time("0000000000000001", 100, 5e6, 1);
  time("not-an-id", 100, 9e9, 1);
  page.Posted("PUT", "/v2/queries", R"([{"id":"255","digest":"select ?"},{"id":"x","digest":"bad id"},{"id":"1"}])");
  const json top = json::parse(page.Json(101))["top_queries"];
  EXPECT_EQ(top, json::parse(R"([{"id":"0000000000000001","digest":null,"time":5.0,"count":1.0},
                                 {"id":"00000000000000ff","digest":"select ?","time":3.0,"count":6.0}])"));
}

TEST(LivePage, ForgetsOldQueriesUnreadToMakeRoomForNewOnes) {
  LivePage page({.windowSeconds = 60, .maxQueries = 1});
  auto time = [&](std::string_view id, uint32_t ts) {
    page.Observe({.host = 1, .ts = ts, .name = fmt::format("host.queries.q.{}.time_us", id), .type = 'c', .value = 1e6});
  };
  time("0000000000000001", 100);
  time("0000000000000002", 100);  // over the limit
  time("0000000000000003", 161);  // the first has left the window: nobody read the page meanwhile
  EXPECT_EQ(json::parse(page.Json(161))["top_queries"],
            json::parse(R"([{"id":"0000000000000003","digest":null,"time":1.0,"count":0.0}])"));
}

TEST(LivePage, KeepsEventsNewestFirstAndTheLatestCheckinOfEachAgent) {
  LivePage page({.maxEvents = 2, .maxText = 16});
  page.Posted("POST", "/v2/events", R"({"start":1,"level":"info","type":"a","message":"first"})");
  page.Posted("POST", "/v2/events", R"({"start":2,"level":"warn","type":"b","message":"<b>0123456789abcdef"})");
  page.Posted("POST", "/v2/events", R"({"start":3,"level":7,"type":"c"})");
  page.Posted("POST", "/v2/events", "[not an event]");
  page.Posted("GET", "/v2/events", R"({"start":4})");
  auto checkin = [](int ts) {
    return R"({"pid":9,"version":"1.9.124","ts":)" + std::to_string(ts) +
           R"(,"tasks":[{"name":"getStatus","status":"OK","event":"","ts":5},"junk"]})";
  };
  page.Posted("POST", "/v2/hosts/7/agents/bm-mysql-metrics/checkin", checkin(5));
  page.Posted("POST", "/v2/hosts/7/agents/bm-mysql-metrics/checkin", checkin(6));
  page.Posted("POST", "/v2/hosts/x/agents/bm-mysql-metrics/checkin", checkin(7));  // no host ID
  page.Posted("POST", "/v2/hosts/7/agents/a/b/checkin", checkin(8));               // no agent name

  const json j = json::parse(page.Json(10));
  EXPECT_EQ(j["events"], json::parse(R"([
      {"start":3,"host":null,"level":"","type":"c","message":""},
      {"start":2,"host":null,"level":"warn","type":"b","message":"<b>0123456789abc"}])"));
  EXPECT_EQ(j["checkins"], json::parse(R"([{"host":7,"agent":"bm-mysql-metrics","ts":6,"version":"1.9.124",
      "pid":9,"tasks":[{"name":"getStatus","status":"OK","event":"","ts":5}]}])"));
}

}  // namespace
}  // namespace sink
