/*
 * Compiles the two optional expressions once in New, then matches event texts against them, adding
 * DROP to those refused.
 */
#include "zarn-agents/queryagent/filter/pattern/pattern.h"

#include <string>

namespace filter::pattern {
namespace {

base::Result<std::unique_ptr<re2::RE2>> compile(std::string_view expr, std::string_view what) {
  // Null is a success here. Compiled, an empty expression would match every text, and as the deny
  // expression it would refuse everything.
  if (expr.empty()) return nullptr;
  re2::RE2::Options options;
  // RE2 logs compile errors by default; here the caller gets them in the returned error instead.
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(expr.data(), expr.size()), options);
  if (!re->ok()) return base::Err("Invalid " + std::string(what) + " pattern: " + re->error());
  return re;
}

}  // namespace

bool PatternFilter::CanSample(std::string_view text) const {
  const re2::StringPiece piece(text.data(), text.size());
  // Deny is tested first, so a text matching both expressions is refused.
  if (blacklist_ && re2::RE2::PartialMatch(piece, *blacklist_)) return false;
  return !whitelist_ || re2::RE2::PartialMatch(piece, *whitelist_);
}

Result PatternFilter::Check(uint32_t, const Event& event, Result in) {
  return CanSample(event.Text()) ? in : in.With(Result::kDrop);
}

base::Result<std::unique_ptr<PatternFilter>> New(std::string_view allow, std::string_view deny) {
  ASSIGN_OR_RETURN(auto whitelist, compile(allow, "whitelist"));
  ASSIGN_OR_RETURN(auto blacklist, compile(deny, "blacklist"));
  return std::unique_ptr<PatternFilter>(new PatternFilter(std::move(whitelist), std::move(blacklist)));
}

}  // namespace filter::pattern
