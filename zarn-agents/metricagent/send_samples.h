// Sample delivery: the last stage query samples pass before the service sees them. Once a
// second the sender takes every sample waiting on its queue, applies the text policy (sampling
// off, the pattern filter, text off, empty text, comments only), sends the batch's texts, plans
// and plan errors to the security gateway when there is one, and posts the batch to the service.
//
//   metricagent::SampleSender sender({.policy = policy, .normaliser = normaliser, .post =
//   metricagent::PostWith(api.Queries)}); metricagent::SendQuerySamplesToAPI(sender, explainedQuerySamples, sub->C(),
//   *state);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <re2/re2.h>

#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-agents/queryagent/filter/pattern/pattern.h"
#include "zarn-api-client/records_queries.h"
#include "zarn-api-client/services.h"
#include "zarn-core/base/result.h"
#include "zarn-core/digest/digest.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-security-gateway/client/client.h"

namespace metricagent {

// TextPolicy says what of a sample leaves the agent. Constant once the sender starts.
struct TextPolicy {
  bool disableSampling = false;      // disable-sampling: samples are dropped...
  bool disableSamplingText = false;  // disable-sampling-text: texts are removed...
  // ...unless the run-time sample-text switch is on.
  bool (*sampleTextOn)() = nullptr;  // null: always off
  // Query IDs whose text is kept with disable-sampling-text (sample-text-whitelist).
  std::unordered_set<uint64_t> textAllowList{};
  // The sample pattern filter (query-whitelist-pattern, query-blacklist-pattern); null: none.
  std::shared_ptr<const filter::pattern::PatternFilter> patterns{};
  // query-comment-pattern: empty sends texts as they are, "*" only their comments, another
  // expression only its first match in the comments.
  std::string commentPattern{};
  // Longer texts are cut to this many bytes, before the rest of the policy, and a text sent as
  // it is is then marked truncated; 0: no cut. It bounds the texts no query source has cut (the
  // companion's) by the longest the agent's own sources send.
  size_t maxTextLength = 0;
};

// CompileCommentPattern checks query-comment-pattern for ApplyTextPolicy: null for "" and "*".
base::Result<std::shared_ptr<const re2::RE2>> CompileCommentPattern(std::string_view pattern);

// ApplyTextPolicy applies `policy` to one sample; false: the sample is dropped. `comments` is
// the compiled commentPattern (CompileCommentPattern); `normaliser` finds the text's comments.
bool ApplyTextPolicy(const TextPolicy& policy, const digest::Settings& normaliser, const re2::RE2* comments,
                     api::QuerySample& sample);

// DivertToGateway moves the texts, plans and plan-error messages of `batch` to the gateway and
// puts "BMSG:" + the gateway's identifier in place of each diverted text. When the gateway
// fails, or answers with another number of identifiers, the samples keep none of those parts
// (a protected text never reaches the service) and the error reads "SG SaveSamples failed
// [sent/returned]: error".
base::Status DivertToGateway(sg::Client& gateway, std::vector<api::QuerySample>& batch);

// PostFunc posts one batch to the service.
using PostFunc = std::function<api::Reply(const std::vector<api::QuerySample>&)>;
PostFunc PostWith(api::QueriesService& queries);

struct SenderSettings {
  TextPolicy policy;
  const digest::Settings& normaliser;  // finds the comments the policy keeps
  PostFunc post;
  sg::Client* gateway = nullptr;  // the security gateway; null when none is configured
  task::Clock* clock = &task::RealClock();
};

// SampleSender holds what one sender task keeps between ticks. Thread-compatible: owned by one
// task.
class SampleSender {
 public:
  static base::Result<std::unique_ptr<SampleSender>> New(SenderSettings settings);

  // TryGetSample takes one sample without waiting and applies the text policy; none when the
  // queue is empty or closed. Dropped samples are skipped.
  std::optional<api::QuerySample> TryGetSample(task::Chan<api::QuerySample>& samples);

  // SendBatch diverts (with a gateway) and posts a non-empty batch, reporting the outcome to
  // `state`. A failed post loses the batch, and says so; so does a failing gateway for the
  // texts. Either is logged once, then summarised while it lasts.
  void SendBatch(std::vector<api::QuerySample> batch, checkin::State& state);

  // Report logs "sent N query samples (M bundles) to API" when samples were sent since the last
  // report.
  void Report();

 private:
  SampleSender(SenderSettings settings, std::shared_ptr<const re2::RE2> comments)
      : settings_(std::move(settings)), comments_(std::move(comments)) {}

  const SenderSettings settings_;
  const std::shared_ptr<const re2::RE2> comments_;
  common::CurrentError errors_{.interval = common::kRepeatedErrorInterval, .clock = settings_.clock};
  common::CurrentError gatewayErrors_{.interval = common::kRepeatedErrorInterval, .clock = settings_.clock};
  uint64_t sent_ = 0;     // samples since the last report
  uint64_t bundles_ = 0;  // batches since the last report
};

// SendQuerySamplesToAPI sends, on each tick, every sample waiting on `samples`, and reports its
// counts every 60 ticks. It returns once `samples` is closed (after sending what it held) or the
// ticks end (after one last batch).
void SendQuerySamplesToAPI(SampleSender& sender, task::Chan<api::QuerySample>& samples,
                           task::Chan<task::TimePoint>& ticks, checkin::State& state);

}  // namespace metricagent
