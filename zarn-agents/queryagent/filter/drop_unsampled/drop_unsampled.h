// DropUnsampledFilter drops every execution no earlier filter chose as a sample.
#pragma once

#include "zarn-agents/queryagent/filter/filter.h"

namespace filter::drop_unsampled {

class DropUnsampledFilter final : public Filter {
 public:
  Result Check(uint32_t, const Event&, Result in) override { return in.Sample() ? in : in.With(Result::kDrop); }
};

}  // namespace filter::drop_unsampled
