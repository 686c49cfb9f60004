/*
 * Grades executions by error, warning count and query ID, in that order.
 */
#include "zarn-agents/queryagent/filter/query_error/query_error.h"

#include "zarn-core/digest/query_id.h"

namespace filter::query_error {

Result ErrorFilter::Check(uint32_t, const Event& event, Result in) {
  static const uint64_t kMalformed = digest::QueryId("malformed query");
  // Tested first, so a malformed statement without text is still sampled if it carries an error or
  // a warning.
  if (!event.Error().empty() || event.Warnings() > 0) return in.With(Result::kSample | Result::kImportant);
  if (event.QueryID() != kMalformed) return in;
  return event.TextIsEmpty() ? in.With(Result::kDrop) : in.With(Result::kSample | Result::kImportant);
}

}  // namespace filter::query_error
