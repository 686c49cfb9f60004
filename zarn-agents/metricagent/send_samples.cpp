/*
 * Takes query samples from a channel, applies the text policy to each and posts the rest to the
 * API in batches. On every tick SendQuerySamplesToAPI drains the channel through TryGetSample,
 * which drops samples that ApplyTextPolicy rejects, and hands the batch to SendBatch. With a
 * gateway set, SendBatch first has DivertToGateway swap texts, plans and plan errors for
 * references, then posts whether or not that worked. The sender keeps totals of what was sent
 * between reports.
 */
#include "zarn-agents/metricagent/send_samples.h"

#include <fmt/format.h>

#include "zarn-core/digest/digest.h"
#include "zarn-log/log.h"

namespace metricagent {
namespace {

void removeText(api::QuerySample& s, std::string_view reason) {
  s.Text.clear();
  s.TextEmptyReason = reason;
  s.Truncated = false;
}

// commentsOnly keeps of the text only its comments, or only the first match of `pattern` in
// them.
void commentsOnly(const digest::Settings& normaliser, const re2::RE2* pattern, api::QuerySample& s) {
  // The text may already be cut to the length limit, so comments beyond the cut are not found.
  std::string comments = digest::Digest(s.Text, digest::kCollectComments, {}, normaliser).comments;
  if (comments.empty()) return removeText(s, "comments-empty");
  s.Truncated = false;
  if (pattern == nullptr) {
    s.Text = std::move(comments);
    return;
  }
  re2::StringPiece match;
  if (!pattern->Match(comments, 0, comments.size(), re2::RE2::UNANCHORED, &match, 1)) {
    return removeText(s, "comments-mismatch");
  }
  std::string kept(match.data(), match.size());
  if (!kept.starts_with("/*")) kept.insert(0, "/* ");
  if (!kept.ends_with("*/")) kept += " */";
  s.Text = std::move(kept);
}

}  // namespace

base::Result<std::shared_ptr<const re2::RE2>> CompileCommentPattern(std::string_view pattern) {
  // A null pattern is a success here: for "*" it makes commentsOnly keep all the comments, and for
  // an empty pattern ApplyTextPolicy does not call commentsOnly.
  if (pattern.empty() || pattern == "*") return std::shared_ptr<const re2::RE2>();
  auto re = std::make_shared<const re2::RE2>(pattern, re2::RE2::Quiet);
  if (!re->ok()) return base::Err(fmt::format("Invalid query-comment-pattern regexp: {}", re->error()));
  return re;
}

bool ApplyTextPolicy(const TextPolicy& policy, const digest::Settings& normaliser, const re2::RE2* comments,
                     api::QuerySample& s) {
  // When this callback says yes, it overrides both disableSampling and disableSamplingText.
  const bool textOn = policy.sampleTextOn != nullptr && policy.sampleTextOn();
  if (policy.disableSampling && !textOn) return false;
  // Sees the full text, because the cut comes after it. Returning false drops the whole sample,
  // not just its text.
  if (policy.patterns != nullptr && !policy.patterns->CanSample(s.Text)) return false;
  // The bound of every text that leaves, first: a text the policy then removes, or keeps only
  // the comments of, is no truncated text.
  if (policy.maxTextLength > 0 && s.Text.size() > policy.maxTextLength) {
    s.Text.resize(policy.maxTextLength);
    s.Truncated = true;
  }
  // The allow list is looked up by the sample's Query, not by its text.
  if (policy.disableSamplingText && !textOn && !policy.textAllowList.contains(s.Query)) {
    removeText(s, "text-disabled");
  } else if (s.Text.empty() || s.Text == "/**/") {
    s.Text.clear();
    // A reason that came with the sample is kept.
    if (s.TextEmptyReason.empty()) s.TextEmptyReason = "text-empty";
    s.Truncated = false;
  } else if (!policy.commentPattern.empty()) {
    commentsOnly(normaliser, comments, s);
  }
  return true;
}

base::Status DivertToGateway(sg::Client& gateway, std::vector<api::QuerySample>& batch) {
  std::vector<sg::QuerySample> protect;
  std::vector<api::QuerySample*> diverted;
  for (api::QuerySample& s : batch) {
    const bool planError = s.ExplainError && !s.ExplainError->Message.empty();
    if (s.Text.empty() && s.Plan.is_null() && !planError) continue;
    protect.push_back({.Text = std::move(s.Text),
                       .Plan = std::move(s.Plan),
                       .PlanErrMsg = planError ? std::move(s.ExplainError->Message) : std::string()});
    // A moved-from string has an unspecified value, so it is cleared explicitly. This happens
    // before the save, so if the save fails the batch goes on without these contents.
    s.Text.clear();
    s.Plan = nullptr;
    if (planError) s.ExplainError->Message.clear();
    // The pointers stay valid because the batch is not resized in this function.
    diverted.push_back(&s);
  }
  if (protect.empty()) return {};
  sg::SaveAnswer saved = gateway.Queries.SaveSamples(protect);
  const std::vector<std::string>& ids = saved.value.SampleIds;
  // Ids are paired with samples by position, so a differing count is a failure even when the
  // status is good; 3 samples with 2 ids read "[3/2]: <nil>".
  if (!saved.status || ids.size() != protect.size()) {
    return base::Err(fmt::format("SG SaveSamples failed [{}/{}]: {}", protect.size(), ids.size(),
                                 saved.status ? "<nil>" : saved.status.error().Message()));
  }
  for (size_t i = 0; i < diverted.size(); ++i) diverted[i]->Text = "BMSG:" + ids[i];
  return {};
}

// Holds a reference, so the service has to outlive the returned function.
PostFunc PostWith(api::QueriesService& queries) {
  return [&queries](const std::vector<api::QuerySample>& batch) { return queries.AddSamples(batch); };
}

base::Result<std::unique_ptr<SampleSender>> SampleSender::New(SenderSettings settings) {
  // The pattern is compiled first because the next line moves the settings away.
  ASSIGN_OR_RETURN(std::shared_ptr<const re2::RE2> comments, CompileCommentPattern(settings.policy.commentPattern));
  return std::unique_ptr<SampleSender>(new SampleSender(std::move(settings), std::move(comments)));
}

std::optional<api::QuerySample> SampleSender::TryGetSample(task::Chan<api::QuerySample>& samples) {
  // Rejected samples are skipped within the loop, so an empty result means that nothing was
  // waiting, not that a sample was refused.
  while (std::optional<api::QuerySample> s = samples.TryRecv()) {
    if (ApplyTextPolicy(settings_.policy, settings_.normaliser, comments_.get(), *s)) return s;
  }
  return std::nullopt;
}

void SampleSender::SendBatch(std::vector<api::QuerySample> batch, checkin::State& state) {
  if (batch.empty()) return;
  if (settings_.gateway != nullptr) {
    // The counts vary from batch to batch; the failure is the same while the gateway is down.
    if (base::Status diverted = DivertToGateway(*settings_.gateway, batch); diverted) {
      gatewayErrors_.Update(diverted);
    } else {
      gatewayErrors_.Update(common::SimpleCodedError{diverted.error(), "SG SaveSamples failed"});
    }
  }
  api::Reply reply = settings_.post(batch);
  if (!reply.status) {
    const std::string text =
        fmt::format("error sending {} samples to API: {}", batch.size(), reply.status.error().Message());
    state.Error(text);
    // The count varies from batch to batch; the error is the same while the service is down.
    errors_.Update(common::SimpleCodedError{base::Error(text), reply.status.error().Message()});
    // The failed batch is dropped here rather than kept for the next tick, and it is not counted
    // as sent.
    return;
  }
  state.Ok();
  errors_.Update(base::Status());
  sent_ += batch.size();
  ++bundles_;
}

void SampleSender::Report() {
  if (sent_ == 0) return;
  logging::Printf("sent {} query samples ({} bundles) to API", sent_, bundles_);
  // Zeroed so that each report covers only what was sent since the one before.
  sent_ = bundles_ = 0;
}

void SendQuerySamplesToAPI(SampleSender& sender, task::Chan<api::QuerySample>& samples,
                           task::Chan<task::TimePoint>& ticks, checkin::State& state) {
  constexpr int kReportEvery = 60;
  for (int tick = 1;; ++tick) {
    // Once the ticks are closed, the loop still drains and sends one last time before it returns.
    const bool ticking = ticks.Recv().has_value();
    std::vector<api::QuerySample> batch;
    while (std::optional<api::QuerySample> s = sender.TryGetSample(samples)) batch.push_back(std::move(*s));
    // Checked after draining; samples that slipped in since then keep Size above 0, so they get
    // another round if ticks go on.
    const bool closed = samples.Closed() && samples.Size() == 0;
    if (closed) logging::Print("Samples channel closed, exiting SendQuerySamplesToAPI");
    sender.SendBatch(std::move(batch), state);
    if (closed || !ticking) {
      sender.Report();
      return;
    }
    if (tick % kReportEvery == 0) sender.Report();
  }
}

}  // namespace metricagent
