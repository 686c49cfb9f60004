// PatternFilter drops executions whose text the allow and deny expressions (RE2, matched
// anywhere in the text) refuse.
//
//   ASSIGN_OR_RETURN(auto f, filter::pattern::New(allow, deny));   // "" leaves one out
//   if (!f->CanSample(text)) ...
#pragma once

#include <memory>
#include <string_view>

#include <re2/re2.h>

#include "zarn-agents/queryagent/filter/filter.h"
#include "zarn-core/base/result.h"

namespace filter::pattern {

// Thread-safe: CanSample and Check only read the compiled expressions.
class PatternFilter final : public Filter {
 public:
  // CanSample is false when the deny expression matches `text`; otherwise true when there is no
  // allow expression or it matches.
  bool CanSample(std::string_view text) const;

  Result Check(uint32_t now, const Event& event, Result in) override;

 private:
  friend base::Result<std::unique_ptr<PatternFilter>> New(std::string_view, std::string_view);
  PatternFilter(std::unique_ptr<re2::RE2> whitelist, std::unique_ptr<re2::RE2> blacklist)
      : whitelist_(std::move(whitelist)), blacklist_(std::move(blacklist)) {}

  const std::unique_ptr<re2::RE2> whitelist_;  // null: everything allowed
  const std::unique_ptr<re2::RE2> blacklist_;  // null: nothing denied
};

// New compiles the allow and deny expressions; an empty one is absent. Errors: "Invalid
// whitelist pattern: " or "Invalid blacklist pattern: " followed by the compiler's message.
base::Result<std::unique_ptr<PatternFilter>> New(std::string_view allow, std::string_view deny);

}  // namespace filter::pattern
