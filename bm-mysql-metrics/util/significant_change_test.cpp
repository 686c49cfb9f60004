#include "bm-mysql-metrics/util/significant_change.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "zarn-core/task/notice.h"

namespace mysqlagent::util {
namespace {

using namespace std::chrono_literals;

// Fixture verbs: Subscribe functions, Change in the background, and watch the exit.
class SignificantChangeTest : public ::testing::Test {
 protected:
  SignificantChanges registry_{{.clock = &clock_, .wait = 5s, .exit = [this](int status) {
                                  exitStatus_ = status;
                                  exited_.Close();
                                }}};

  std::thread ChangeInBackground() {
    return std::thread([this] { registry_.Change("performance_schema state changed"); });
  }

  task::FakeClock clock_;
  std::atomic<int> exitStatus_ = -1;
  task::Notice exited_;
};

TEST_F(SignificantChangeTest, RunsEverySubscriberThenExitsZeroAfterTheWait) {
  task::Notice first, second, replaced;
  registry_.Subscribe("first", [&] { replaced.Close(); });
  registry_.Subscribe("first", [&] { first.Close(); });  // replaces the one above
  registry_.Subscribe("faulty", [] { throw std::runtime_error("boom"); });
  registry_.Subscribe("second", [&] { second.Close(); });

  std::thread change = ChangeInBackground();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  first.Wait();
  second.Wait();  // the faulty subscriber stopped neither
  EXPECT_FALSE(replaced.Closed());
  EXPECT_FALSE(exited_.Closed()) << "exited before the wait";

  clock_.Advance(5s);
  exited_.Wait();
  EXPECT_EQ(exitStatus_, 0);
  change.join();
}

TEST_F(SignificantChangeTest, SubscribingDuringAChangeWaitsForTheEnd) {
  std::thread change = ChangeInBackground();
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  std::atomic<bool> subscribed = false;
  std::thread late([&] {
    registry_.Subscribe("late", [] {});
    subscribed = true;
  });
  std::this_thread::sleep_for(50ms);  // give it the chance to slip in
  EXPECT_FALSE(subscribed);
  clock_.Advance(5s);
  change.join();  // only the test's exit returns; the real one never does
  late.join();
  EXPECT_TRUE(subscribed);
}

}  // namespace
}  // namespace mysqlagent::util
