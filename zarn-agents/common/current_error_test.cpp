/*
 * Checks the return value, stored state and exact log lines of CurrentError for sequences of
 * outcomes. The fixture pairs a fake clock with a captured log, so intervals of an hour pass
 * without waiting. Each test passes that clock to its own CurrentError, since the default is the
 * real one.
 */
#include "zarn-agents/common/current_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"

namespace common {
namespace {

using std::chrono::minutes;
using testing::ElementsAre;
using testing::IsEmpty;

base::Status fail(std::string text) { return base::Err(std::move(text)); }

class CurrentErrorTest : public testing::Test {
 protected:
  task::FakeClock clock_;
  testsupport::CapturedLog log_;
};

TEST_F(CurrentErrorTest, RepeatsAreLoggedOncePerInterval) {
  CurrentError e{.prefix = "getStatus: ", .interval = minutes(60), .clock = &clock_};
  struct Step {
    const char* what;
    task::Duration advance;
    base::Status status;
    bool want_new;
  };
  // The clock advances before each update, so the two repeats come 59 and 60 minutes after the
  // first log. Only the second is due, and it reports both. The last step is new although its text
  // is known, because the success before it cleared the code.
  const Step steps[] = {
      {"first error", {}, fail("disk full"), true},
      {"repeat too soon", minutes(59), fail("disk full"), false},
      {"repeat after an hour", minutes(1), fail("disk full"), false},
      {"another error", {}, fail("no route"), true},
      {"success forgets", {}, {}, false},
      {"the old error again is new", minutes(1), fail("no route"), true},
  };
  for (const auto& s : steps) {
    clock_.Advance(s.advance);
    EXPECT_EQ(e.Update(s.status), s.want_new) << s.what;
  }
  EXPECT_THAT(log_.Lines(),
              ElementsAre("[WARN] getStatus: disk full", "[WARN] getStatus: disk full (repeated 2 times in 1h0m0s)",
                          "[WARN] getStatus: no route", "[INFO] getStatus: recovered from: no route",
                          "[WARN] getStatus: no route"));
}

TEST_F(CurrentErrorTest, ZeroIntervalLogsRepeatsAtDebug) {
  CurrentError e{.clock = &clock_};
  EXPECT_TRUE(e.Update(fail("x")));
  EXPECT_FALSE(e.Update(fail("x")));
  EXPECT_FALSE(e.Update(fail("x")));
  EXPECT_THAT(log_.Lines(), ElementsAre("[WARN] x", "[DEBUG] x", "[DEBUG] x"));
}

TEST_F(CurrentErrorTest, StickyKeepsTheErrorAcrossSuccess) {
  CurrentError e{.sticky = true, .clock = &clock_};
  EXPECT_TRUE(e.Update(fail("x")));
  // The success returns false here too, but the stored code stays, which is why the next "x" is
  // not new.
  EXPECT_FALSE(e.Update(base::Status()));
  EXPECT_EQ(e.last_err_code, "x");
  EXPECT_FALSE(e.Update(fail("x")));
}

TEST_F(CurrentErrorTest, CodedErrorsWithTheSameCodeAreOneError) {
  CurrentError e{.interval = minutes(60), .clock = &clock_};
  EXPECT_TRUE(e.Update(SimpleCodedError{base::Error("1 rows failed"), "rows"}));
  // The text differs but the code does not, so this is a repeat, and with no time passed it is not
  // logged.
  EXPECT_FALSE(e.Update(SimpleCodedError{base::Error("2 rows failed"), "rows"}));
  // The same text under another code is a new error.
  EXPECT_TRUE(e.Update(SimpleCodedError{base::Error("2 rows failed"), "other"}));
  EXPECT_THAT(log_.Lines(), ElementsAre("[WARN] 1 rows failed", "[WARN] 2 rows failed"));
}

TEST_F(CurrentErrorTest, SetStoresWithoutLogging) {
  CurrentError e{.interval = minutes(60), .clock = &clock_};
  e.Set(fail("x"));
  EXPECT_EQ(e.last_err_code, "x");
  // Set starts the interval as if the error had just been logged, so the update below is not due.
  EXPECT_EQ(e.last_log, clock_.Now());
  EXPECT_FALSE(e.Update(fail("x")));  // already current: not new, and not yet due
  e.Set(base::Status());
  EXPECT_EQ(e.last_err_code, "");
  EXPECT_EQ(e.last_log, task::TimePoint{});
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

}  // namespace
}  // namespace common
