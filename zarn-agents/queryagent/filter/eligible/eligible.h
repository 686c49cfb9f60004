// EligibleFilter drops what can never be sampled: actions other than "query" and "execute" (a
// prepared statement run), cursor operations, and the agent's own statements (tag
// bmopts=sampleexplain). An execution without text stays, marked UNIMPORTANT.
#pragma once

#include "zarn-agents/queryagent/filter/filter.h"

namespace filter::eligible {

class EligibleFilter final : public Filter {
 public:
  Result Check(uint32_t now, const Event& event, Result in) override;
};

}  // namespace filter::eligible
