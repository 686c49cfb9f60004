#include "bm-mysql-metrics/shutdown.h"

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "zarn-core/polytick/polytick.h"

namespace mysqlagent {
namespace {

using namespace std::chrono_literals;

// Fixture verbs: Start the clean-up in the background, await a Marker, Release a step.
class ExitCleanupTest : public ::testing::Test {
 protected:
  ~ExitCleanupTest() override {
    if (run_.joinable()) run_.join();
  }

  void Start() {
    run_ = std::thread([this] { clean_ = cleanup_.Run(progress_); });
  }

  // Marker waits until the clean-up's marker contains `text` and stays there.
  ::testing::AssertionResult Marker(const std::string& text) {
    auto shows = [&] { return progress_.String().find(text) != std::string::npos; };
    for (int i = 0; i < 2000; ++i) {
      if (shows()) {
        std::this_thread::sleep_for(20ms);  // it must still be waiting there
        if (shows()) return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(1ms);
    }
    return ::testing::AssertionFailure() << "marker is " << progress_.String() << ", without " << text;
  }

  void Finish() {
    run_.join();
    EXPECT_TRUE(clean_);
  }

  task::FakeClock clock_;  // outlives the tickers held by w_
  Wiring w_;
  signals::Progress progress_;
  ExitCleanup cleanup_{w_};
  std::thread run_;
  bool clean_ = false;
};

TEST_F(ExitCleanupTest, StopsInOrderWaitingForEachStartedTask) {
  w_.oneSec.store(polytick::New(1s, 1s, clock_));
  w_.halfSec.store(polytick::New(1s, 500ms, clock_));
  auto link = std::make_shared<CompanionLink>(
      CompanionLink{std::make_shared<task::Notice>(), std::make_shared<task::Notice>()});
  w_.companionLink.store(link);
  w_.sendToAggrExited.Arm();
  w_.handleSamplesExited.Arm();
  std::unique_ptr<polytick::Subscriber> holder = w_.oneSec.load()->Subscribe("getStatus");

  Start();
  ASSERT_TRUE(Marker("getStatus"));  // the ticker's listing of who still holds it
  EXPECT_TRUE(w_.cancelConnectToDB.Closed());
  EXPECT_TRUE(link->exitRequest->Closed());
  EXPECT_FALSE(w_.samples.Closed()) << "closed while a subscriber still runs";

  holder.reset();
  ASSERT_TRUE(Marker("sendToAggrExited"));
  EXPECT_TRUE(w_.samples.Closed());

  w_.sendToAggrExited.Done().Close();
  ASSERT_TRUE(Marker("connectionSevered"));
  link->exitCompleted->Close();

  ASSERT_TRUE(Marker("handleSamples"));
  w_.handleSamplesExited.Done().Close();

  ASSERT_TRUE(Marker("exitedConnectToDB"));
  w_.exitedConnectToDB.Close();
  Finish();
}

TEST_F(ExitCleanupTest, DoesNotWaitForWhatNeverStarted) {
  // A signal early in the start-up: no oneSec, no companion link, no sender, no sample tasks.
  w_.halfSec.store(polytick::New(1s, 500ms, clock_));
  w_.exitedConnectToDB.Close();
  Start();
  Finish();
  EXPECT_TRUE(w_.connectionSevered.Closed());
  EXPECT_TRUE(w_.halfSec.load()->Stopped());
}

TEST_F(ExitCleanupTest, RunsRegistrationsInTheOrderOfTheirSteps) {
  w_.halfSec.store(polytick::New(1s, 500ms, clock_));
  task::Notice digestDone;  // made after the wiring's registrations, runs within them
  cleanup_.Await(ExitStep::kSamples, "digestQueue", digestDone);
  Start();
  ASSERT_TRUE(Marker("digestQueue"));
  EXPECT_TRUE(w_.samples.Closed()) << "registered before it under the same step";
  EXPECT_FALSE(w_.exitedConnectToDB.Closed());
  digestDone.Close();
  ASSERT_TRUE(Marker("exitedConnectToDB"));
  w_.exitedConnectToDB.Close();
  Finish();
}

}  // namespace
}  // namespace mysqlagent
