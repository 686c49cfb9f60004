// ErrorFilter makes important samples of executions that failed or warned, and of statements the
// sources could not parse (reported under the query ID of the text "malformed query"); such a
// statement without text is dropped, as there is nothing to show.
#pragma once

#include "zarn-agents/queryagent/filter/filter.h"

namespace filter::query_error {

class ErrorFilter final : public Filter {
 public:
  Result Check(uint32_t now, const Event& event, Result in) override;
};

}  // namespace filter::query_error
