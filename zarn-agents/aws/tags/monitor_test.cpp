/*
 * Runs the RDS and EC2 tag monitors against a fake AWS and checks the tags they hand over, the
 * lines they log and the status they leave. Where tags are expected, the monitor runs in its own
 * task while the test takes one payload, then stops the ticker, closes the source and joins. The
 * failure cases call the monitor directly, because it returns by itself.
 */
#include "zarn-agents/aws/tags/monitor.h"

#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "zarn-agents/aws/fake_aws.h"
#include "zarn-core/task/task.h"

namespace aws::tags {
namespace {

using std::chrono::milliseconds;

class TagMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_.PointEnvironmentHere(); }
  void TearDown() override { ticker_->Stop(); }

  // The lookup answers with the name it was asked for, so the host given here is used unchanged
  // and no DNS query is made.
  RdsTagSettings rds(std::string host) {
    return {.creds = {{"host", std::move(host)}},
            .feature = feature_,
            .checkins = &checkins_,
            .lookup = [](const std::string& n) -> base::Result<std::string> { return n; }};
  }

  FakeAws fake_;
  std::shared_ptr<polytick::Ticker> ticker_ = polytick::New(milliseconds(5), milliseconds(-1), task::RealClock());
  // Must stay below ticker_, which its initialiser uses: members are built in declaration order.
  // The same holds for features_ and feature_.
  std::unique_ptr<polytick::Subscriber> sub_ = ticker_->Subscribe("CloudTags");
  ::tags::Source out_{1};
  features::Registry features_;
  std::shared_ptr<features::Feature> feature_ = features_.Register("Cloud Tags", "tags");
  checkin::Registry checkins_;
};

TEST_F(TagMonitorTest, RdsTagsAreReadAndChecked) {
  testsupport::CapturedLog log(logging::kInfo);
  // The blank in "a b" is outside the accepted characters while the # in "dba#1" is inside, so one
  // tag of three is dropped.
  fake_.SetTags("arn:aws:rds:eu-west-1:123456789012:db:db1", {{"env", "prod"}, {"team", "a b"}, {"owner", "dba#1"}});
  task::Task t = task::Go("tags", [&] {
    MonitorRDSTags(out_, *sub_, std::chrono::seconds(1), rds("db1.abc.eu-west-1.rds.amazonaws.com"));
  });
  std::optional<api::TagsPayload> p = out_.Recv();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Additions, (std::vector<api::Tag>{{"env", "prod"}, {"owner", "dba#1"}}));
  EXPECT_EQ(p->Removals, std::nullopt);
  ticker_->Stop();
  out_.Close();  // a monitor waiting to hand over more tags lets go
  t.Join();
  const std::vector<std::string> lines = log.Lines();
  EXPECT_NE(std::ranges::find(lines, "[WARN] tag team=a b skipped"), lines.end());
  EXPECT_NE(std::ranges::find(lines, "[INFO] total tag(s) skipped: 1"), lines.end());
  EXPECT_EQ(fake_.BadSignatures(), 0);
}

TEST_F(TagMonitorTest, RdsMonitorThatCannotStartSaysSo) {
  MonitorRDSTags(out_, *sub_, std::chrono::seconds(1), rds("db.local"));
  EXPECT_EQ(checkins_.Status("MonitorRDSTags"), "Error");
  EXPECT_EQ(feature_->Get().state, features::ServiceState::kFailed);
  // rfind from position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the error text open.
  EXPECT_EQ(feature_->Get().extra.rfind("Cloud tags enabled but failed to initialize: host \"db.local\"", 0), 0u);
}

TEST_F(TagMonitorTest, ThreeFailuresInARowEndTheMonitor) {
  testsupport::CapturedLog log(logging::kWarn);
  // Three failures equal kMaxFailures, so the monitor ends without a fourth call.
  fake_.FailNext("ListTagsForResource", 3, 403, "AccessDenied");
  MonitorRDSTags(out_, *sub_, std::chrono::seconds(1),
                 rds("db1.abc.eu-west-1.rds.amazonaws.com"));  // returns by itself
  EXPECT_EQ(fake_.Calls("ListTagsForResource"), 3);
  ASSERT_FALSE(log.Lines().empty());
  EXPECT_EQ(log.Lines().back(), "[WARN] EC2/RDS tags monitor: maximum error reattempts reached[3]. Exiting.");
}

TEST_F(TagMonitorTest, Ec2TagsOfThisInstanceOverPages) {
  fake_.SetIdentityDocument({{"region", "eu-west-1"}, {"instanceId", "i-0abc"}});
  fake_.SetEc2Tags("i-0abc", {{"Name", "db-host"}, {"env", "prod"}, {"zone", "b"}});
  Metadata metadata(fake_.Url());
  task::Task t = task::Go("tags", [&] { MonitorEC2Tags(out_, *sub_, std::chrono::seconds(1), metadata); });
  std::optional<api::TagsPayload> p = out_.Recv();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Additions, (std::vector<api::Tag>{{"Name", "db-host"}, {"env", "prod"}, {"zone", "b"}}));
  ticker_->Stop();
  out_.Close();  // a monitor waiting to hand over more tags lets go
  t.Join();
  // At least two, not exactly two, because the monitor may have begun another read before it was
  // stopped.
  EXPECT_GE(fake_.Calls("DescribeTags"), 2);  // two pages
}

}  // namespace
}  // namespace aws::tags
