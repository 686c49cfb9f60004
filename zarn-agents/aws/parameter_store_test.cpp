/*
 * Runs the SSM store against a fake service and checks how pages and prefixes merge into one map,
 * which failures are waited out and which one ends the read. Each read goes through a new store
 * and session, while the fake lives for the whole test, so its call counts add up over several
 * reads.
 */
#include "zarn-agents/aws/parameter_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "zarn-agents/aws/fake_aws.h"

namespace aws {
namespace {

using ::testing::ElementsAre;

class ParameterStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { fake_.PointEnvironmentHere(); }
  base::Result<std::map<std::string, std::string>> read(const std::vector<std::string>& prefixes) {
    // No clock is given, so the pauses run on the real clock; limits of 1 ms and 4 ms keep the
    // waited-out failures from slowing the test.
    SsmParameterStore store(Session({.region = "eu-west-1", .retryBase = std::chrono::milliseconds(1)}),
                            {.first = std::chrono::milliseconds(1), .longest = std::chrono::milliseconds(4)});
    return store.ReadParameters(prefixes);
  }
  FakeAws fake_;
};

TEST_F(ParameterStoreTest, ReadsEveryPageOfEachPrefixFirstValueWins) {
  for (const char* p : {"log-level", "api-token", "host-id", "aggr-uri", "proxy-uri"}) {
    fake_.SetParameter(std::string("/bm/prod/") + p, std::string("prod-") + p);
  }
  fake_.SetParameter("/bm/prod/nested/deeper", "not read: one level only");
  // log-level stands under both prefixes and must keep the value of the prefix named first;
  // max-db-conns is only here, so it fills a gap.
  fake_.SetParameter("/bm/all/log-level", "all-log-level");
  fake_.SetParameter("/bm/all/max-db-conns", "3");
  // One prefix lacks the closing slash and the other has it; both forms must work.
  base::Result<std::map<std::string, std::string>> values = read({"/bm/prod", "/bm/all/"});
  ASSERT_TRUE(values) << values.error().Message();
  EXPECT_EQ(*values, (std::map<std::string, std::string>{{"aggr-uri", "prod-aggr-uri"},
                                                         {"api-token", "prod-api-token"},
                                                         {"host-id", "prod-host-id"},
                                                         {"log-level", "prod-log-level"},
                                                         {"max-db-conns", "3"},
                                                         {"proxy-uri", "prod-proxy-uri"}}));
  EXPECT_EQ(fake_.Calls("GetParametersByPath"), 3 + 1);  // five parameters in pages of two, then one page
  EXPECT_EQ(fake_.BadSignatures(), 0);
}

// What may pass is waited out, said once, and the recovery said: the start must not go on with
// defaults in place of what the store holds.
TEST_F(ParameterStoreTest, AnswersThatMayPassAreWaitedOut) {
  testsupport::CapturedLog log{logging::kInfo};
  fake_.SetParameter("/bm/log-level", "6");
  // Three failures in a row must still give a single warning and a single recovery line.
  fake_.AnswerNext("GetParametersByPath", 3, "{}");  // an empty answer, three times
  base::Result<std::map<std::string, std::string>> values = read({"/bm"});
  ASSERT_TRUE(values) << values.error().Message();
  EXPECT_EQ(values->at("log-level"), "6");
  EXPECT_THAT(log.Lines(),
              ElementsAre("[WARN] parameter store path /bm/: unexpected end of JSON input; the start waits for it, "
                          "trying again",
                          "[INFO] recovered from: parameter store path /bm/: unexpected end of JSON input"));

  fake_.AnswerNext("GetParametersByPath", 2, "not json");
  EXPECT_TRUE(read({"/bm"}));
  fake_.FailNext("GetParametersByPath", 2 * kMaxAttempts, 503, "ServiceUnavailable");
  EXPECT_TRUE(read({"/bm"}));
  // The calls of all three reads: 3 empty answers and a good one, 2 unreadable ones and a good
  // one, then the 503 answers and a good one.
  EXPECT_EQ(fake_.Calls("GetParametersByPath"), 4 + 3 + 2 * kMaxAttempts + 1);
}

TEST_F(ParameterStoreTest, AnErrorFailsTheRead) {
  fake_.FailNext("GetParametersByPath", 1, 400, "AccessDeniedException");
  base::Result<std::map<std::string, std::string>> values = read({"/bm"});
  ASSERT_FALSE(values);
  // rfind with position 0 tests for a prefix, so the rest of the message may vary.
  EXPECT_EQ(values.error().Message().rfind("parameter store path /bm/: AccessDeniedException: ", 0), 0u)
      << values.error().Message();

  fake_.Throttle("GetParametersByPath", 1);  // throttling is waited out
  EXPECT_TRUE(read({"/bm"}));
}

}  // namespace
}  // namespace aws
