#include "tools/bm-sink/live_view.h"

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace sink {
namespace {

// Output captures what a LiveView prints.
class Output {
 public:
  Output() : f_(open_memstream(&data_, &size_)) {}
  ~Output() {
    std::fclose(f_);
    std::free(data_);
  }
  std::FILE* file() { return f_; }
  std::string Text() {
    std::fflush(f_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* f_;
};

TEST(LiveView, ShowsRatesOfCountersValuesOfGaugesAndEvents) {
  Output out;
  LiveView live(out.file(), {"mysql.status.questions", "mysql.status.threads_connected", "mysql.status.absent"});
  live.Observe({.host = 1, .ts = 100, .name = "mysql.status.questions", .type = 'd', .value = 1000});
  live.Observe({.host = 1, .ts = 100, .name = "mysql.status.threads_connected", .type = 'g', .value = 3});
  live.Observe({.host = 1, .ts = 100, .name = "mysql.status.other", .type = 'g', .value = 1});
  live.Tick(100);  // a counter seen once has no rate yet
  live.Observe({.host = 1, .ts = 102, .name = "mysql.status.questions", .type = 'd', .value = 1005});
  live.Tick(3661);
  live.Posted("/v2/events", R"({"level": "info", "type": "Database Configuration Change", "message": "m"})");
  live.Posted("/v2/events", "not json");
  live.Posted("/v2/asserts/asserts", R"({"level": "warn"})");
  EXPECT_EQ(out.Text(),
            "00:01:40      3 obs  threads_connected 3\n"
            "01:01:01      1 obs  questions 2.5/s  threads_connected 3\n"
            "  event  info  Database Configuration Change: m\n");
}

}  // namespace
}  // namespace sink
