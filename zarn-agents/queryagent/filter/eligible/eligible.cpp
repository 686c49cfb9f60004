/*
 * Checks action, cursor flag, tags and text in that order; the first match settles the verdict.
 */
#include "zarn-agents/queryagent/filter/eligible/eligible.h"

namespace filter::eligible {

Result EligibleFilter::Check(uint32_t, const Event& event, Result in) {
  if ((event.Action() != "query" && event.Action() != "execute") || event.IsCursorOp()) return in.With(Result::kDrop);
  for (const auto& tag : event.Tags()) {
    if (tag.Name == "bmopts" && tag.Value == "sampleexplain") return in.With(Result::kDrop);
  }
  // Earlier bits stay, so this reads as UNIMPORTANT only without kImportant.
  if (event.TextIsEmpty()) return in.With(Result::kLowValueBit);
  return in;
}

}  // namespace filter::eligible
