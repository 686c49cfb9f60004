// DropBrindlemossQueriesFilter drops the agent's own statements, recognised by the word its
// statement comment carries.
#pragma once

#include "zarn-agents/queryagent/filter/filter.h"

namespace filter::drop_brindlemoss_queries {

class DropBrindlemossQueriesFilter final : public Filter {
 public:
  Result Check(uint32_t, const Event& event, Result in) override {
    return event.Text().find("sampleexplain") == std::string_view::npos ? in : in.With(Result::kDrop);
  }
};

}  // namespace filter::drop_brindlemoss_queries
