/*
 * Feeds observations and posted request bodies to a LivePage and compares the JSON that Json and
 * QueryJson give back. Time comes from the timestamps passed in and the "now" of each read, so
 * nothing here waits or depends on the clock. A read also forgets what is older than its own
 * window, which is why the first test reads one page at rising times. The tests of dropping shrink
 * PageLimits until a handful of inputs passes a limit.
 */
#include "tools/bm-sink/live_page.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace sink {
namespace {

using nlohmann::json;

// series finds a plotted series by panel title and label, or null.
const json* series(const json& page, std::string_view title, std::string_view label) {
  // The result points into page, so it lives no longer than that object; a call on a temporary may
  // do no more than compare it with null.
  for (const json& panel : page["panels"]) {
    if (panel["title"] != title) continue;
    for (const json& s : panel["series"]) {
      if (s["label"] == label) return &s;
    }
  }
  return nullptr;
}

// Covers how each kind of value becomes a point: totals as rates, gauges and per-second counts as
// they are, and old points dropped by a later read.
TEST(LivePage, PlotsRatesOfTotalsGaugesAndBandsWithinTheWindow) {
  LivePage page({.windowSeconds = 60});
  // The total is ten times the second: 1000, 1010, 1030. The first has nothing to compare with and
  // gives no point, and the gap from 101 to 103 still gives (1030 - 1010) / 2 = 10 per second.
  for (uint32_t ts : {100, 101, 103}) {
    page.Observe({.host = 1, .ts = ts, .name = "mysql.status.questions", .type = 'd', .value = ts * 10.0});
    page.Observe({.host = 1, .ts = ts, .name = "mysql.status.threads_running", .type = 'g', .value = ts - 99.0});
  }
  // A second gauge value for the same second adds no point and does not replace the first: 103
  // keeps 103 - 99 = 4.
  page.Observe({.host = 1, .ts = 103, .name = "mysql.status.threads_running", .type = 'g', .value = 9});  // again
  // The total falls from 1030 to 0, so 104 gets no point instead of a negative rate. The 0 still
  // becomes the new base, and 105 plots (20 - 0) / 1 = 20.
  page.Observe({.host = 1, .ts = 104, .name = "mysql.status.questions", .type = 'd', .value = 0});        // a restart
  page.Observe({.host = 1, .ts = 105, .name = "mysql.status.questions", .type = 'd', .value = 20});
  // The metric is in microseconds and the panel in seconds, so 2.5e6 is plotted as 2.5.
  page.Observe({.host = 2, .ts = 103, .name = "mysql.status.replication_delay_us", .type = 'g', .value = 2.5e6});
  // A band's count is already per second and is plotted unchanged; its label is the range cut out
  // of the metric name.
  page.Observe({.host = 1,
                .ts = 103,
                .name = "host.totals.queries.latency.band_0000100us_0001000us.count",
                .type = 'c',
                .value = 7});
  // A name that belongs to no panel must not reach the document at all.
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
  // With 162 - 60 = 102 the points at 100 and 101 are gone and the one at 103 stays.
  EXPECT_EQ((*series(later, "Threads", "threads_running"))["points"], json::parse("[[103,4.0]]"));
  // At 200 the window starts at 140. A series left without points disappears from its panel; it is
  // not listed with an empty array.
  EXPECT_EQ(series(json::parse(page.Json(200)), "Threads", "threads_running"), nullptr);
}

// Order follows total time and not the number of executions, and digests are joined to the metrics
// by query ID.
TEST(LivePage, RanksQueriesByTimeWithTheirDigests) {
  LivePage page;
  auto time = [&](std::string_view id, uint32_t ts, double us, double count) {
    page.Observe({.host = 1, .ts = ts, .name = fmt::format("host.queries.q.{}.time_us", id), .type = 'c', .value = us});
    page.Observe({.host = 1, .ts = ts, .name = fmt::format("host.queries.q.{}.tput", id), .type = 'c', .value = count});
  };
  // Two seconds of one query add up to 3 s over 6 executions, an average of 0.5 s. The next query
  // has a single execution but 5 s, so it ranks first.
  time("00000000000000ff", 100, 2e6, 4);
  time("00000000000000ff", 101, 1e6, 2);
  time("0000000000000001", 100, 5e6, 1);
  // This has by far the most time, so it would head the list if a name without a 16-digit
  // hexadecimal ID were taken.
  time("not-an-id", 100, 9e9, 1);
  // Digests are posted with decimal IDs while metric names carry hexadecimal ones: 255 has to meet
  // 00000000000000ff. The record with a bad ID and the one without a digest are skipped, so query
  // 1 shows a null digest.
  page.Posted("PUT", "/v2/queries", R"([{"id":"255","digest":"select ?"},{"id":"x","digest":"bad id"},{"id":"1"}])");
  const json top = json::parse(page.Json(101))["top_queries"];
  ASSERT_EQ(top.size(), 2u) << top.dump();
  EXPECT_EQ(top[0]["id"], "0000000000000001");
  EXPECT_EQ(top[0]["digest"], nullptr);
  EXPECT_EQ(top[0]["time"], 5.0);
  EXPECT_EQ(top[1]["id"], "00000000000000ff");
  EXPECT_EQ(top[1]["digest"], "select ?");
  EXPECT_EQ(top[1]["time"], 3.0);
  EXPECT_EQ(top[1]["count"], 6.0);
  EXPECT_EQ(top[1]["avg"], 0.5);
}

// Json prunes too, so the proof that Observe prunes by itself is that the third query was accepted
// before the first read.
TEST(LivePage, ForgetsOldQueriesUnreadToMakeRoomForNewOnes) {
  LivePage page({.windowSeconds = 60, .maxQueries = 1});
  auto time = [&](std::string_view id, uint32_t ts) {
    page.Observe(
        {.host = 1, .ts = ts, .name = fmt::format("host.queries.q.{}.time_us", id), .type = 'c', .value = 1e6});
  };
  // The window is 60 seconds and holds one query. At 161 it starts at 101, so the query seen at
  // 100 no longer takes up the only place.
  time("0000000000000001", 100);
  time("0000000000000002", 100);  // over the limit
  time("0000000000000003", 161);  // the first has left the window: nobody read the page meanwhile
  const json top = json::parse(page.Json(161))["top_queries"];
  ASSERT_EQ(top.size(), 1u) << top.dump();
  EXPECT_EQ(top[0]["id"], "0000000000000003");
  EXPECT_EQ(top[0]["avg"], nullptr);  // no executions counted
}

// Covers the count and text limits of events, the replacing of check-ins, and the requests that
// must leave no trace.
TEST(LivePage, KeepsEventsNewestFirstAndTheLatestCheckinOfEachAgent) {
  // Two events are kept, so the first of the three valid ones is dropped. Sixteen bytes of text
  // cut the second message after "<b>" and thirteen more characters.
  LivePage page({.maxEvents = 2, .maxText = 16});
  page.Posted("POST", "/v2/events", R"({"start":1,"level":"info","type":"a","message":"first"})");
  page.Posted("POST", "/v2/events", R"({"start":2,"level":"warn","type":"b","message":"<b>0123456789abcdef"})");
  // A field of the wrong type reads like a missing one: the numeric level becomes an empty string,
  // as does the absent message.
  page.Posted("POST", "/v2/events", R"({"start":3,"level":7,"type":"c"})");
  // Neither a body that is no JSON object nor another method counts as an event; if either did, it
  // would push out one of the two expected.
  page.Posted("POST", "/v2/events", "[not an event]");
  page.Posted("GET", "/v2/events", R"({"start":4})");
  // The second task is a plain string and not an object, so it is left out while the valid one
  // beside it is kept.
  auto checkin = [](int ts) {
    return R"({"pid":9,"version":"1.9.124","ts":)" + std::to_string(ts) +
           R"(,"tasks":[{"name":"getStatus","status":"OK","event":"","ts":5},"junk"]})";
  };
  // Host and agent are the same in both, so the later check-in replaces the earlier and only ts 6
  // is shown.
  page.Posted("POST", "/v2/hosts/7/agents/bm-mysql-metrics/checkin", checkin(5));
  page.Posted("POST", "/v2/hosts/7/agents/bm-mysql-metrics/checkin", checkin(6));
  page.Posted("POST", "/v2/hosts/x/agents/bm-mysql-metrics/checkin", checkin(7));  // no host ID
  page.Posted("POST", "/v2/hosts/7/agents/a/b/checkin", checkin(8));               // no agent name

  const json j = json::parse(page.Json(10));
  EXPECT_EQ(j["events"], json::parse(R"([
      {"start":3,"host":null,"level":"","type":"c","message":"","digest":null,"metric":"","meta":"","queries":[]},
      {"start":2,"host":null,"level":"warn","type":"b","message":"<b>0123456789abc","digest":null,"metric":"",
       "meta":"","queries":[]}])"));
  EXPECT_EQ(j["checkins"], json::parse(R"([{"host":7,"agent":"bm-mysql-metrics","ts":6,"version":"1.9.124",
      "pid":9,"tasks":[{"name":"getStatus","status":"OK","event":"","ts":5}]}])"));
}

// Decimal 1234 is hexadecimal 4d2 and 5678 is 162e; the posted digests and the IDs in the message
// meet through the 16-digit form.
TEST(LivePage, AnEventNamesItsQueriesWithTheirDigests) {
  LivePage page;
  page.Posted("PUT", "/v2/queries", R"([{"id":"1234","digest":"update t set v = v + ? where id = ?"},
                                         {"id":"5678","digest":"delete from t where id = ?"}])");
  // A deadlock: the victim by its digest, the other by its ID in the message; a longer hexadecimal
  // word and one inside another word name nothing.
  page.Posted("POST", "/v2/events",
              R"({"start":5,"level":"warn","type":"MySQL deadlock","digest":"1234","message":)"
              R"("Query 00000000000004d2 was killed due to a deadlock with query 000000000000162e; )"
              R"(000000000000162e0 x000000000000162e"})");
  const json events = json::parse(page.Json(10))["events"];
  // The victim is named twice, by the digest field and in the message, yet appears once among the
  // queries.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["digest"], "00000000000004d2");
  EXPECT_EQ(events[0]["queries"], json::parse(R"([
      {"id":"00000000000004d2","digest":"update t set v = v + ? where id = ?"},
      {"id":"000000000000162e","digest":"delete from t where id = ?"}])"));
  // The query's own view lists the event too.
  EXPECT_EQ(json::parse(page.QueryJson("000000000000162e", 10))["events"].size(), 1u);
  // A well-formed ID that the event does not name gets an empty list.
  EXPECT_EQ(json::parse(page.QueryJson("0000000000000001", 10))["events"].size(), 0u);
}

// Limits are tiny here: 8 bytes of text, 2 sampled queries with 2 samples each, and 40 bytes of
// plan.
TEST(LivePage, AQuerysViewSumsItsWindowAndKeepsItsLatestSamplesBounded) {
  LivePage page({.windowSeconds = 60, .maxText = 8, .maxSampledQueries = 2, .samplesPerQuery = 2, .maxPlan = 40});
  const std::string id = "00000000000004d2";
  auto observe = [&](uint32_t ts, std::string_view metric, double value) {
    page.Observe(
        {.host = 1, .ts = ts, .name = fmt::format("host.queries.q.{}{}", id, metric), .type = 'c', .value = value});
  };
  // Seconds 100 and 101 share the ten-second bucket that starts at 100, and 111 falls into the one
  // at 110. The first bucket so has 2 + 2 executions, 3000 + 3000 us = 0.006 s, and the higher p99
  // of the two, 9000 us.
  for (uint32_t ts : {100, 101, 111}) {
    observe(ts, ".tput", 2);
    observe(ts, ".time_us", 3000);
    observe(ts, ".rows_examined.tput", 10);
    observe(ts, ".rows_sent.tput", 1);
    observe(ts, ".errors.tput", ts == 111 ? 1 : 0);
    observe(ts, ".p99_latency_us", ts == 101 ? 9000 : 2000);
  }
  // Doubled braces are literal ones to fmt. Users alternate with the second: u0 at 100 and 102, u1
  // at 101.
  auto sample = [](uint32_t ts, const std::string& extra) {
    return fmt::format(R"({{"query":"1234","ts":{},"latency":0.0015,"db":"shop","user":"u{}",)"
                       R"("text":"U0VMRUNUIDEgRlJPTSBvcmRlcnM=","truncated":false{}}})",
                       ts, ts % 2, extra);
  };
  // Three samples arrive and two are kept, so the one at 100 goes. The second plan is sent as a
  // string holding JSON, the first as an object; both forms are accepted.
  page.Posted(
      "POST", "/v2/queries/samples",
      "[" + sample(100, R"(,"plan":{"ExplainType":"mysql/json/1","query_block":{}})") + "," +
          sample(101, R"(,"plan":"{\"query_block\":{\"table\":{\"table_name\":\"orders_with_a_long_name\"}}}")") + "," +
          sample(102, R"(,"explainError":{"code":1146,"codeStr":"1146","message":"no such table"})") + "]");
  const json view = json::parse(page.QueryJson(id, 111));
  // Over the whole window: 3 x 2 = 6 executions and 3 x 3000 us = 0.009 s, so 0.0015 s on average.
  EXPECT_EQ(view["count"], 6.0);
  EXPECT_DOUBLE_EQ(view["time"].get<double>(), 0.009);
  EXPECT_DOUBLE_EQ(view["avg"].get<double>(), 0.0015);
  EXPECT_DOUBLE_EQ(view["p99"].get<double>(), 0.009);
  EXPECT_EQ(view["rows_examined"], 30.0);
  EXPECT_EQ(view["errors"], 1.0);
  EXPECT_EQ(view["buckets"], json::parse("[[100,4.0,0.006,0.009],[110,2.0,0.003,0.002]]"));
  EXPECT_EQ(view["dbs"], json::parse(R"(["shop"])"));
  EXPECT_EQ(view["users"], json::parse(R"(["u0","u1"])"));
  // The latest two, newest first; the text cut at a whole Base64 group, the plan sent as JSON
  // text too large to keep.
  const json& samples = view["samples"];
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0]["ts"], 102);
  EXPECT_EQ(samples[0]["plan"], nullptr);
  // The 8-byte limit cuts the error's message as well as the query text, where 8 characters are
  // two whole Base64 groups.
  EXPECT_EQ(samples[0]["explainError"]["message"], "no such ");
  EXPECT_EQ(samples[0]["text"], "U0VMRUNU");
  EXPECT_EQ(samples[1]["plan"], nullptr);
  EXPECT_EQ(samples[1]["plan_cut"], true);

  // Two more sampled queries: the one sampled longest ago makes room.
  page.Posted("POST", "/v2/queries/samples", R"([{"query":"1","ts":200,"plan":{"a":1}},{"query":"2","ts":201}])");
  // The samples at 200 and 201 fill both places, and this query's latest sample, at 102, is the
  // oldest.
  EXPECT_EQ(json::parse(page.QueryJson(id, 111))["samples"].size(), 0u);
  // A query known by its samples alone, without any metrics, still has a view.
  EXPECT_EQ(json::parse(page.QueryJson("0000000000000001", 111))["samples"][0]["plan"], json::parse(R"({"a":1})"));
}

}  // namespace
}  // namespace sink
