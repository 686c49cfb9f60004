/*
 * Runs an execution through the filters, each given the verdict of the one before, and renders
 * verdicts as text.
 */
#include "zarn-agents/queryagent/filter/filter.h"

namespace filter {

std::string Result::String() const {
  if (bits_ == 0) return "[PASSTHROUGH]";
  struct Name {
    bool applies;
    std::string_view text;
  };
  const Name names[] = {
      {Drop(), "DROP"},         {Sample(), "SAMPLE"}, {Important(), "IMPORTANT"}, {Unimportant(), "UNIMPORTANT"},
      {Audit(), "AUDIT"}, {RateLimited(), "RATELIMITED"},
  };
  std::string out = "[";
  for (const auto& name : names) {
    if (!name.applies) continue;
    // A size above 1 means a name follows the bracket: 0x06 gives "[SAMPLE|IMPORTANT]".
    if (out.size() > 1) out += '|';
    out += name.text;
  }
  return out + "]";
}

void FilterChain::Add(std::unique_ptr<Filter> filter) {
  if (dynamic_cast<DummyFilter*>(filter.get()) == nullptr) filters_.push_back(std::move(filter));
}

Result FilterChain::Check(uint32_t now, const Event& event) {
  Result r;
  for (const auto& f : filters_) {
    r = f->Check(now, event, r);
    // Later filters never see a dropped execution, so the order of Add affects their state.
    if (r.Drop()) break;
  }
  return r;
}

}  // namespace filter
