/*
 * Checks which samples may be given to EXPLAIN, and that HandleSamples still forwards its samples
 * when there is no connection or the server cannot be reached. The handler tests put samples into
 * an input channel and call HandleSamples on the test's own thread; it returns once that channel
 * is closed and drained, and the tests then look at the output channel and the log. Nothing reads
 * the output while HandleSamples runs, so its 256 places must cover the number of samples sent.
 */
#include "bm-mysql-metrics/explain/handler.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "tests/support/process_helpers.h"

namespace mysqlagent::explain {
namespace {

api::QuerySample Sample(std::string db, std::string text = "SELECT a FROM t", uint64_t id = 11) {
  return api::QuerySample{.Query = id, .Database = std::move(db), .Text = std::move(text)};
}

// A backquote inside the name is a reason to refuse, because HandleSamples trims backquotes from
// the ends alone.
TEST(Eligible, OnlyWholeErrorFreeSamplesInAPlainSchema) {
  auto explainer = *Explainer::New({.normaliser = digest::ProcessSettings()});
  struct Case {
    std::string_view what;
    api::QuerySample sample;
    bool want;
  } cases[] = {
      {"plain", Sample("shop"), true},
      {"no database", Sample(""), false},
      {"unknown database", Sample("unknown_database"), false},
      {"space in the name", Sample("my shop"), false},
      {"semicolon in the name", Sample("shop;x"), false},
      {"backquote in the name", Sample("sh`op"), false},
      {"truncated", [] {
         api::QuerySample s = Sample("shop");
         s.Truncated = true;
         return s;
       }(),
       false},
      {"failed statement", [] {
         api::QuerySample s = Sample("shop");
         s.SampleError = "1064";
         return s;
       }(),
       false},
      {"no text", Sample("shop", ""), false},
      {"not a statement EXPLAIN takes", Sample("shop", "SELECT 1", 12), false},
  };
  for (const Case& c : cases) EXPECT_EQ(Eligible(*explainer, c.sample), c.want) << c.what;
}

// Without an EXPLAIN connection every sample passes unexplained, in order, none lost.
TEST(HandleSamples, ForwardsEverySampleWithoutAConnection) {
  task::Chan<std::shared_ptr<mysql::Pool>> explainDB(1);
  // Closed and empty, the channel makes Connection::Get give up at its first call, so the pool
  // stays null.
  explainDB.Close();
  task::Chan<api::QuerySample> in(256), out(256);
  task::Chan<api::Event> events(40);
  auto explainer = *Explainer::New({.normaliser = digest::ProcessSettings()});
  // Odd ids become eligible once their backquotes are trimmed and may pass through the explaining
  // task; even ids are refused for their database name and go straight to the output.
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(in.Send(Sample(i % 2 ? "`shop`" : "unknown_database", "SELECT a FROM t", i)));
  in.Close();
  HandleSamples({.explainDB = explainDB, .samples = in, .out = out, .events = events, .explainer = *explainer});
  std::vector<uint64_t> ids;
  while (std::optional<api::QuerySample> s = out.TryRecv()) {
    EXPECT_TRUE(s->Plan.is_null());
    if (s->Query % 2) {
      EXPECT_EQ(s->Database, "shop") << "backquotes trimmed";
    }
    ids.push_back(s->Query);
  }
  ASSERT_EQ(ids.size(), 100u);
  // Two tasks write to the output, so an even id can overtake an odd one; the ids are sorted
  // before the ends are compared.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.front(), 1u);
  EXPECT_EQ(ids.back(), 100u);
}

// A server that cannot be reached costs the plans, not the samples, and is reported once.
TEST(HandleSamples, AnUnreachableServerIsReportedOnce) {
  testproc::RefusingPort refusing;
  mysql::Config config;
  config.host = "127.0.0.1";
  config.port = refusing.port();
  config.connect_timeout = std::chrono::seconds(2);
  task::Chan<std::shared_ptr<mysql::Pool>> explainDB(1);
  explainDB.Send(*mysql::Pool::Open(config));
  explainDB.Close();
  task::Chan<api::QuerySample> in(256), out(256);
  task::Chan<api::Event> events(40);
  auto explainer = *Explainer::New({.normaliser = digest::ProcessSettings()});
  testsupport::CapturedLog log(logging::kInfo);
  // Feeding needs a task of its own: it waits for the input to empty, which happens only while
  // HandleSamples runs below.
  task::Task feeding = task::Go("feed", [&] {
    // Five samples fit the five places of the channel to the explaining task, so none passes it by
    // for lack of room.
    for (uint64_t i = 1; i <= 5; ++i) {
      in.Send(Sample("shop", "SELECT a FROM t", i));
      while (in.Size() > 0) std::this_thread::yield();  // each one reaches the explaining task
    }
    in.Close();
  });
  HandleSamples({.explainDB = explainDB, .samples = in, .out = out, .events = events, .explainer = *explainer});
  feeding.Join();
  EXPECT_EQ(out.Size(), 5u);
  int reported = 0;
  // The logged line holds the sample's id, as in "shop / 0000000000000001:", so the search text
  // stops before it and matches a report about whichever sample.
  for (const std::string& line : log.Lines()) reported += line.find("Can't EXPLAIN query shop /") != std::string::npos;
  EXPECT_EQ(reported, 1) << ::testing::PrintToString(log.Lines());
}

}  // namespace
}  // namespace mysqlagent::explain
