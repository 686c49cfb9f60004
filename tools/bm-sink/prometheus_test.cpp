/*
 * Checks the naming rules through a table of agent names, and the store by feeding it observations
 * and reading the exposition back. The store has no clock of its own: time comes from each
 * observation's ts and from the argument of Exposition, so the tests use small made-up seconds and
 * can hit the age limit exactly. One test compares the whole text, so a change to the HELP
 * wording, the number format or the family order shows up there.
 */
#include "tools/bm-sink/prometheus.h"

#include <gtest/gtest.h>

namespace sink {
namespace {

TEST(PrometheusName, MapsAgentNamesToNamesTheLinterAccepts) {
  // The rows go through the rules in combination. In "x.kilobytes_used.minutes", "kilobytes" is
  // marked because "bytes" remains once "kilo" is taken off, and "minutes" is marked rather than
  // converted because it has no entry among the time units, so the scale stays 1.
  const struct {
    const char* agent;
    char type;
    const char* name;  // null: not exposed
    double scale;
  } cases[] = {
      {"mysql.status.threads_running", 'g', "mysql_status_threads_running", 1},
      {"mysql.status.questions", 'd', "mysql_status_questions_total", 1},    // counters end in _total
      {"host.dbs.shop.tput", 'c', "host_dbs_shop_tput_total", 1},
      {"mysql.status.x_total", 'd', "mysql_status_x_total", 1},             // not twice
      {"mysql.status.innodb_buffer_pool_pages_total", 'g', "mysql_status_innodb_buffer_pool_pages_total_value", 1},
      {"agents.bm_mysql_metrics.sent.count", 'g', "agents_bm_mysql_metrics_sent_count_value", 1},
      {"host.queries.q.00000000000000ab.time_us", 'c', "host_queries_q_00000000000000ab_time_seconds_total", 1e-6},
      {"aurora.status.replicas.avg_lag_ms", 'g', "aurora_status_replicas_avg_lag_seconds", 1e-3},
      {"x.wait_ns", 'g', "x_wait_seconds", 1e-9},
      {"us", 'g', "usx", 1},                                                // a lone word is no unit suffix
      {"host.dbs.d.tput", 'c', "host_dbs_dx_tput_total", 1},               // a database named like a unit
      {"x.kilobytes_used.minutes", 'g', "x_kilobytesx_used_minutesx", 1},
      {"x.gauge", 'g', "x_gaugex", 1},                                      // the type in the name
      {"x.counter", 'd', "x_counterx_total", 1},
      {"x.gauge", 'd', "x_gauge_total", 1},                                 // another type's name is fine
      {"Com-Select:x y\xff", 'g', "com_select_x_y_", 1},                     // case, and bytes outside the set
      {"9lives", 'g', "_9lives", 1},                                        // no leading digit
      {"...", 'g', nullptr, 0},
      {"", 'g', nullptr, 0},
      {"mysql.query_time", 't', nullptr, 0},                                // durations are not exposed
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.type);
    const std::optional<PrometheusMetric> m = PrometheusName(c.agent, c.type);
    if (!c.name) {
      // The name is read just when the expectation fails, which is when m holds a value.
      EXPECT_FALSE(m) << m->name;
      continue;
    }
    // An assertion rather than an expectation, since the lines below dereference m.
    ASSERT_TRUE(m);
    EXPECT_EQ(m->name, c.name);
    // Exact equality holds because the scale is copied from a table with the same literals, not
    // computed.
    EXPECT_EQ(m->scale, c.scale);
  }
}

TEST(MetricStore, ExposesGaugesTotalsAndSummedCountsPerHost) {
  MetricStore store;
  store.Observe({.host = 1, .ts = 100, .name = "mysql.status.threads_running", .type = 'g', .value = 3});
  store.Observe({.host = 1, .ts = 101, .name = "mysql.status.threads_running", .type = 'g', .value = 5});
  store.Observe({.host = 2, .ts = 101, .name = "mysql.status.threads_running", .type = 'g', .value = 1.5});
  store.Observe({.host = 1, .ts = 100, .name = "mysql.status.questions", .type = 'd', .value = 1000});
  store.Observe({.host = 1, .ts = 101, .name = "mysql.status.questions", .type = 'd', .value = 1010});
  // The two counts add up to 2000 microseconds, and the scale of 1e-6 turns that into the 0.002
  // expected below. The -9 that follows is dropped and leaves the sum as it is.
  store.Observe({.host = 1, .ts = 100, .name = "host.queries.q.00000000000000ab.time_us", .type = 'c', .value = 1500});
  store.Observe({.host = 1, .ts = 101, .name = "host.queries.q.00000000000000ab.time_us", .type = 'c', .value = 500});
  store.Observe({.host = 1, .ts = 101, .name = "host.queries.q.00000000000000ab.time_us", .type = 'c', .value = -9});
  // A duration gets no Prometheus name, so it is skipped without being counted as refused: the
  // expected text ends in 0.
  store.Observe({.host = 1, .ts = 101, .name = "mysql.query_time", .type = 't', .value = 1});
  store.Observe({.host = 1, .ts = 101, .name = "x.nan", .type = 'g', .value = std::nan("")});
  // Both seconds used above are within the default age of 300, so nothing has expired. Families
  // come in name order and hosts in numeric order, with the sink's own counter last.
  EXPECT_EQ(store.Exposition(101),
            "# HELP host_queries_q_00000000000000ab_time_seconds_total agent metric "
            "host.queries.q.00000000000000ab.time_us (count per sample, summed), in seconds\n"
            "# TYPE host_queries_q_00000000000000ab_time_seconds_total counter\n"
            "host_queries_q_00000000000000ab_time_seconds_total{host=\"1\"} 0.002\n"
            "# HELP mysql_status_questions_total agent metric mysql.status.questions (cumulative total)\n"
            "# TYPE mysql_status_questions_total counter\n"
            "mysql_status_questions_total{host=\"1\"} 1010\n"
            "# HELP mysql_status_threads_running agent metric mysql.status.threads_running (gauge)\n"
            "# TYPE mysql_status_threads_running gauge\n"
            "mysql_status_threads_running{host=\"1\"} 5\n"
            "mysql_status_threads_running{host=\"2\"} 1.5\n"
            "# HELP x_nan agent metric x.nan (gauge)\n"
            "# TYPE x_nan gauge\n"
            "x_nan{host=\"1\"} NaN\n"
            "# HELP bm_sink_series_refused_total observations refused: over the series limit or a Prometheus "
            "name held by another metric\n"
            "# TYPE bm_sink_series_refused_total counter\n"
            "bm_sink_series_refused_total 0\n");
}

TEST(MetricStore, RefusesClashesAndSeriesOverTheLimitAndForgetsOldSeries) {
  // Two places are enough for "x_y" and "x_y_total" on host 1; the four other observations at
  // second 100 are each refused for a reason of their own.
  MetricStore store({.maxSeries = 2, .maxAgeSeconds = 10});
  store.Observe({.host = 1, .ts = 100, .name = "x.y", .type = 'g', .value = 1});
  store.Observe({.host = 1, .ts = 100, .name = "x_y", .type = 'g', .value = 2});  // the same Prometheus name
  store.Observe({.host = 1, .ts = 100, .name = "x.y_total", .type = 'd', .value = 2});
  store.Observe({.host = 1, .ts = 100, .name = "x.y_total", .type = 'c', .value = 2});  // another type
  store.Observe({.host = 2, .ts = 100, .name = "x.y", .type = 'g', .value = 3});        // over the limit
  store.Observe({.host = 1, .ts = 100, .name = "bm.sink.series.refused", .type = 'c', .value = 9});  // the sink's
  // At 110 the series from second 100 are exactly 10 seconds old, which still counts as fresh.
  const std::string text = store.Exposition(110);
  EXPECT_NE(text.find("x_y{host=\"1\"} 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("x_y_total{host=\"1\"} 2\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("host=\"2\""), std::string::npos) << text;
  EXPECT_NE(text.find("bm_sink_series_refused_total 4\n"), std::string::npos) << text;
  // The sink's own sample carries no label, so a brace here would mean that the agent's metric had
  // taken the name.
  EXPECT_EQ(text.find("bm_sink_series_refused_total{"), std::string::npos) << text;

  // At 111 both are older than 10 seconds: their places are free again, scraped or not.
  store.Observe({.host = 2, .ts = 111, .name = "c", .type = 'g', .value = 4});
  const std::string later = store.Exposition(111);
  EXPECT_EQ(later.find("x_y"), std::string::npos) << later;
  // This shows that Observe itself made room: with both places still taken, "c" would have been
  // refused before Exposition could forget anything.
  EXPECT_NE(later.find("c{host=\"2\"} 4\n"), std::string::npos) << later;
}

TEST(MetricStore, HelpLinesCarryOnlyEscapedPrintableText) {
  MetricStore store;
  // The backslash, the newline, the 0xff byte and both angle brackets each become '_' in the name.
  // In the HELP text the backslash is doubled, the newline and 0xff turn into '?', and the
  // brackets stay because they are printable.
  store.Observe({.host = 1, .ts = 1, .name = "a\\z\nc\xff<e>", .type = 'g', .value = 1});
  EXPECT_TRUE(store.Exposition(1).starts_with("# HELP a_z_c__e_ agent metric a\\\\z?c?<e> (gauge)\n"))
      << store.Exposition(1);
}

}  // namespace
}  // namespace sink
