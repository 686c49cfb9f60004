/*
 * Drives BackoffLogger with hand-made time points, so nothing sleeps. One test feeds a steady run
 * of errors and checks at which error counts the log callback fires; the other checks that a
 * success clears the wait but not the total.
 */
#include "zarn-agents/metricagent/backoff_logger.h"

#include <gtest/gtest.h>

#include <vector>

namespace metricagent {
namespace {

using std::chrono::seconds;

TEST(BackoffLoggerTest, PersistingErrorIsLoggedLessOftenUpToTheMaximum) {
  std::vector<int> logged_at;  // seconds since start
  const task::TimePoint start{seconds(1000)};
  BackoffLogger logger{.max_exponent = 3,
                       .log =
                           [&](const std::string& prefix, const base::Error& e) {
                             EXPECT_EQ(prefix, "CW/GetLogEvents:");
                             EXPECT_EQ(e.Message(), "throttled");
                             // The total already includes the error being logged, so with one
                             // error per second entry n means second n - 1.
                             logged_at.push_back(static_cast<int>(logger.errors));
                           },
                       .prefix = "CW/GetLogEvents:"};
  // One error per second: logs after 0, then more than 2, 4, 8, 8 seconds.
  logged_at.clear();
  for (int s = 0; s <= 40; ++s) logger.Error(start + seconds(s), base::Error("throttled"));
  // The gaps are 3, 5, 9, 9 and 9 errors: an error exactly 2 s after a log stays quiet, so the one
  // at 3 s, number 4, is next.
  EXPECT_EQ(logged_at, (std::vector<int>{1, 4, 9, 18, 27, 36}));
  EXPECT_EQ(logger.errors, 41u);
}

TEST(BackoffLoggerTest, SuccessResetsTheBackoff) {
  int logs = 0;
  BackoffLogger logger{.max_exponent = 10, .log = [&](const std::string&, const base::Error&) { ++logs; }};
  const task::TimePoint t{seconds(1000)};
  EXPECT_FALSE(logger.VerifyNoError(t, base::Err("x")));
  EXPECT_FALSE(logger.VerifyNoError(t + seconds(1), base::Err("x")));  // within 2 s: quiet
  EXPECT_EQ(logs, 1);
  EXPECT_TRUE(logger.VerifyNoError(t + seconds(1), base::Status()));
  EXPECT_EQ(logger.exponent, 0);
  EXPECT_FALSE(logger.VerifyNoError(t + seconds(1), base::Err("x")));  // logged at once again
  EXPECT_EQ(logs, 2);
  EXPECT_EQ(logger.errors, 3u);
}

}  // namespace
}  // namespace metricagent
