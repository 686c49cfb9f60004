// The metric writer's names, which the service's readers depend on, and its rules for empty
// fields.
#include "bm-mysql-metrics/perfschema/summary.h"

#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace mysqlagent::perfschema {
namespace {

// Writes s under the prefix "p" and returns the values by name. The map sorts the names, so the
// tests compare content and not the order of writing; each specimen has to be a counter.
std::map<std::string, double> written(const StmtParsedSummary& s) {
  telemetry::Sample sample;
  AddMetrics(sample, "p", s);
  std::map<std::string, double> out;
  for (const auto& [name, specimen] : sample.GetAll()) {
    EXPECT_EQ(specimen.Type, telemetry::kCount) << name;
    out[name] = specimen.Value;
  }
  return out;
}

// Field i holds i + 1, so no two fields share a value and a suffix bound to the wrong field shows
// up as a wrong number. kSumErrors, index 3, gives 4 under both of its names, which makes 22
// metrics from 21 fields.
TEST(AddMetricsTest, WritesEveryPositiveFieldUnderItsName) {
  StmtParsedSummary s;
  for (size_t i = 0; i < kFieldCount; ++i) s.v[i] = static_cast<double>(i + 1);
  EXPECT_EQ(written(s), (std::map<std::string, double>{
                            {"p.tput", 1},
                            {"p.time_us", 2},
                            {"p.lock_time_us", 3},
                            {"p.errors.tput", 4},
                            {"p.errors.mysql.tput", 4},
                            {"p.warnings.tput", 5},
                            {"p.affected_rows.tput", 6},
                            {"p.rows_sent.tput", 7},
                            {"p.rows_examined.tput", 8},
                            {"p.created_tmp_disk_tables.tput", 9},
                            {"p.created_tmp_tables.tput", 10},
                            {"p.select_full_join.tput", 11},
                            {"p.select_full_range_join.tput", 12},
                            {"p.select_range.tput", 13},
                            {"p.select_range_check.tput", 14},
                            {"p.select_scan.tput", 15},
                            {"p.sort_merge_passes.tput", 16},
                            {"p.sort_range.tput", 17},
                            {"p.sort_rows.tput", 18},
                            {"p.sort_scan.tput", 19},
                            {"p.no_index.tput", 20},
                            {"p.no_good_index.tput", 21},
                        }));
}

TEST(AddMetricsTest, AQuietSummaryWritesOnlyItsCount) {
  // The count is written even at 0, while the time needs a positive time or count.
  EXPECT_EQ(written(StmtParsedSummary{}), (std::map<std::string, double>{{"p.tput", 0}}));
  StmtParsedSummary negative;
  // With the count at 0, a time of -5 is left out; it would be raised to 1 only beside a positive
  // count.
  negative.v[kSumTimerWait] = -5;  // a counter that went back
  negative.v[kSumErrors] = -1;
  EXPECT_EQ(written(negative), (std::map<std::string, double>{{"p.tput", 0}}));
}

}  // namespace
}  // namespace mysqlagent::perfschema
