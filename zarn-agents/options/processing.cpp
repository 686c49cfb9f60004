#include "zarn-agents/options/processing.h"

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "zarn-core/base/gotext.h"
#include "zarn-core/digest/options.h"

namespace options {
namespace {

constexpr std::string_view kRunDirPlaceholder = "{RUNDIR}";

// parseUint reads all of `text` as an unsigned number in `base` and fails with the text a
// reader of the log recognises from the other agents of the family.
base::Result<uint64_t> parseUint(std::string_view text, int base) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  // Tested before the syntax check, and without looking at ptr: digits that overflow and are
  // followed by a stray letter are reported as out of range, not as invalid syntax.
  if (ec == std::errc::result_out_of_range) {
    return base::Err(fmt::format("strconv.ParseUint: parsing {}: value out of range", base::Quote(text)));
  }
  // from_chars accepts a leading '-' for no unsigned type, but guard the empty and partial cases.
  if (ec != std::errc() || ptr != end || text.empty()) {
    return base::Err(fmt::format("strconv.ParseUint: parsing {}: invalid syntax", base::Quote(text)));
  }
  return value;
}

// The length picks the base first: "0000000000000010" has 16 characters and gives 16, not 10. For
// other lengths a failed or zero decimal reading falls through to base 16, so "ab" gives 171 and
// "0" gives 0. An error returned from here is therefore the one of the hexadecimal attempt.
base::Result<uint64_t> parseQueryId(std::string_view piece) {
  if (piece.size() != 16) {
    auto decimal = parseUint(piece, 10);
    if (decimal && *decimal != 0) return *decimal;
  }
  return parseUint(piece, 16);
}

// replaceAll replaces every occurrence of `from` (not empty) in `text` by `to`.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  // Each search resumes behind the last match and looks only at `text`, so a `to` that contains
  // `from` is not expanded again. An empty `from` would match at pos without advancing it and
  // never end.
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  for (const auto& entry : list) {
    if (entry == item) return true;
  }
  return false;
}

}  // namespace

// The compile error's own code is dropped: whatever `compiled` carried, the caller gets
// kExitFatal. Setters that compile internally can so report like CheckRegexp.
base::Status RegexpStatus(std::string_view label, std::string_view pattern, base::Status compiled) {
  if (compiled) return {};
  return base::Err(fmt::format("Invalid {} regexp {} : {}", label, base::Quote(pattern), compiled.error().Message()),
                   kExitFatal);
}

base::Status CheckIdentity(const Values& v) {
  if (v.host_id == 0) return base::Err("host-id flag required.", kExitFatal);
  if (v.api_token.empty()) return base::Err("api-token flag required.", kExitNoApiToken);
  return {};
}

void ClampSampleLengths(Values& v) {
  auto clamp = [](int& length) {
    if (length < 1 || length > kMaxSampleLength) length = kMaxSampleLength;
  };
  clamp(v.max_sample_length);
  clamp(v.max_important_sample_length);
  // Comes after both clamps, so the raised value cannot exceed kMaxSampleLength: 100000 and 16384
  // are first 63488 and 16384, then 63488 twice.
  if (v.max_important_sample_length < v.max_sample_length) {
    v.max_important_sample_length = v.max_sample_length;
  }
}

base::Status CheckLogType(std::string_view log_type) {
  if (log_type == "file" || log_type == "stderr" || log_type == "syslog") return {};
  return base::Err(fmt::format("illegal value for --log-type: {}", log_type), kExitFatal);
}

// Counts a megabyte as 1000000 bytes, not 1048576: 50 gives 50000000.
int64_t LogRotationBytes(int64_t log_max_size_mb) { return log_max_size_mb * 1000000; }

base::Status CheckTagsSyncMode(std::string_view mode) {
  if (mode == "merge" || mode == "mirror") return {};
  return base::Err(fmt::format("Illegal value for --tags-sync-mode: {}", base::Quote(mode)), kExitFatal);
}

// Works on the text alone and never asks the file system, so symbolic links play no part. `parts`
// acts as a stack of views into `path`: "/a/./b/../c/" pushes a and b, pops b, pushes c and gives
// "/a/c".
std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The last element ends at path.size(), which sets start to size + 1 and stops the loop; start
  // == size is still a valid, empty element, as after a trailing slash.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." must not be popped by the next one, or "../.." would shrink to "." instead of
      // staying two levels up.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path keeps leading ".." elements
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  return out.empty() ? "." : out;
}

std::string ExpandRunDir(std::string_view uri, std::string_view run_dir) {
  const size_t at = uri.find(kRunDirPlaceholder);
  if (at == std::string_view::npos) return std::string(uri);
  std::string joined;
  for (std::string_view piece : {uri.substr(0, at), run_dir, uri.substr(at + kRunDirPlaceholder.size())}) {
    if (piece.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(piece);
  }
  // CleanPath would turn an empty text into "."; a bare placeholder with an empty run_dir has to
  // stay empty.
  return joined.empty() ? std::string() : CleanPath(joined);
}

std::string QueryCommentPrefix(std::string_view tag_delimiters) {
  return fmt::format("/*bmopts{}sampleexplain*/ ", tag_delimiters.substr(0, 1));
}

RobustGuardSettings GuardSettings(const Values& v) {
  return RobustGuardSettings{.rate_limit = v.robust_rate,
                             .timeout = v.robust_timeout,
                             .print_stack = true,
                             .retry_delay = std::chrono::nanoseconds(0)};
}

// Stops at the first unreadable piece but keeps the IDs before it: "1, zz, 2" gives {1} and an
// error. The separator is comma and space together, so "1,2" is a single piece, and a trailing ",
// " leaves an empty last piece that fails.
SampleTextWhitelist ParseSampleTextWhitelist(std::string_view text) {
  SampleTextWhitelist out;
  if (text.empty()) return out;
  constexpr std::string_view kSeparator = ", ";
  size_t start = 0;
  for (;;) {
    const size_t sep = text.find(kSeparator, start);
    const std::string_view piece = text.substr(start, sep == std::string_view::npos ? sep : sep - start);
    auto id = parseQueryId(piece);
    if (!id) {
      out.error = id.error().Message();
      return out;
    }
    out.ids.push_back(*id);
    if (sep == std::string_view::npos) return out;
    start = sep + kSeparator.size();
  }
}

int ClampDigestLength(int max_digest_length) {
  return max_digest_length < 1 || max_digest_length > kMaxDigestLength ? kMaxDigestLength : max_digest_length;
}

base::Status CheckRegexp(std::string_view label, std::string_view pattern) {
  // Quiet keeps RE2 from logging a bad pattern itself; the error text travels in the returned
  // status instead.
  RE2 re(pattern, RE2::Quiet);
  return RegexpStatus(label, pattern, re.ok() ? base::Status() : base::Err(re.error()));
}

std::string ExpandCredentialsFile(std::string_view path, uint64_t host_id) {
  // "%h" first: a host type cannot contain "%h", so the order does not matter for the result.
  return replaceAll(replaceAll(path, "%h", fmt::to_string(host_id)), "%t", kHostType);
}

base::Status JoinBindingNamespace(std::string&) {
  // Joining a container's network namespace is not part of this build yet: the binding stays as
  // given and is used for endpoint matching only.
  return {};
}

// Takes max_digest_length as it stands, so callers clamp it first. Settings made before a failing
// expression remain in `settings`.
base::Status ConfigureDigestNormaliser(const Values& v, digest::Settings& settings) {
  settings.SetMaxLength(v.max_digest_length);
  settings.SetStopwords(v.digest_stopwords.items);
  settings.SetDelimiters(v.tag_delimiters.String());
  settings.SetDenylistedTags(v.tag_denylist.items);
  settings.SetAllowlistedTags(v.tag_allowlist.items);

  // The all-verbs expression is applied even when empty, which clears it.
  RETURN_IF_ERROR(RegexpStatus("strip-columns-regexp", v.strip_columns_regexp,
                               digest::SetColumnStripRegexp(settings, v.strip_columns_regexp, {})));
  const struct {
    std::string_view label;
    const std::string& pattern;
    std::string verb;
  } per_verb[] = {
      {"strip-columns-regexp-insert", v.strip_columns_regexp_insert, "insert"},
      {"strip-columns-regexp-select", v.strip_columns_regexp_select, "select"},
      {"strip-columns-regexp-update", v.strip_columns_regexp_update, "update"},
  };
  for (const auto& [label, pattern, verb] : per_verb) {
    // An empty expression makes no call for its verb, which leaves the settings as the all-verbs
    // step above put them.
    if (pattern.empty()) continue;
    RETURN_IF_ERROR(RegexpStatus(label, pattern, digest::SetColumnStripRegexp(settings, pattern, {&verb, 1})));
  }
  if (!v.digest_protect_regexp.empty()) {
    RETURN_IF_ERROR(RegexpStatus("digest-protect-regexp", v.digest_protect_regexp,
                                 digest::SetPreserveLiteralRegexp(settings, v.digest_protect_regexp)));
  }
  return {};
}

base::Result<CommentRestriction> ConfigureCommentRestriction(std::string_view pattern) {
  if (pattern.empty()) return CommentRestriction::kNone;
  // Must be caught before compiling, because a lone "*" has nothing to repeat and RE2 rejects it.
  if (pattern == "*") return CommentRestriction::kAny;
  RETURN_IF_ERROR(CheckRegexp("query-comment-pattern", pattern));
  return CommentRestriction::kPattern;
}

base::Status ConfigureSamplePatternFilter(std::string_view whitelist, std::string_view blacklist) {
  const std::pair<std::string_view, std::string_view> patterns[] = {
      {"Invalid whitelist pattern: ", whitelist},
      {"Invalid blacklist pattern: ", blacklist},
  };
  // The whitelist comes first, so its error is the one returned when both expressions are bad.
  for (const auto& [prefix, pattern] : patterns) {
    if (pattern.empty()) continue;
    RE2 re(pattern, RE2::Quiet);
    if (!re.ok()) return base::Err(fmt::format("{}{}", prefix, re.error()), kExitFatal);
  }
  return {};
}

// The first matching case wins, from the broadest switch to the narrowest: with sampling disabled,
// neither the text switch nor the gateway is mentioned. An empty result means there is nothing to
// log.
std::string SamplingPolicyMessage(const Values& v) {
  if (v.disable_sampling) {
    return v.dyn_sample_text ? "Sampling is disabled by default but can be runtime-enabled"
                             : "Sampling is disabled: Samples will not be sent to the API";
  }
  if (v.disable_sampling_text) {
    return v.dyn_sample_text
               ? "Sample text is disabled by default but can be runtime-enabled"
               : "Sample text is disabled: Samples will have text stripped before they are sent to the API";
  }
  if (!v.security_gateway.empty()) {
    return "Sample text will be sent to Security Gateway at " + v.security_gateway;
  }
  return {};
}

base::Result<Derived> Derive(Values& v, digest::Settings& normaliser) {
  Derived d;
  for (auto& uri : v.aggr_uri.items) uri = ExpandRunDir(uri, v.run_dir);
  d.query_comment_prefix = QueryCommentPrefix(v.tag_delimiters.String());
  d.guard = GuardSettings(v);  // the start-up installs it as the robust guard's defaults

  SampleTextWhitelist whitelist = ParseSampleTextWhitelist(v.sample_text_whitelist);
  d.sample_text_whitelist = std::move(whitelist.ids);
  if (!whitelist.error.empty()) {
    d.notes.push_back({Note::Level::kWarn, "Ignoring sample-text-whitelist due to error: " + whitelist.error});
  }

  if (!v.binding.empty()) {
    if (auto joined = JoinBindingNamespace(v.binding); !joined) {
      return base::Err(fmt::format("invalid binding namespace {}", v.binding), kExitFatal);
    }
  }

  v.max_digest_length = ClampDigestLength(v.max_digest_length);

  const std::vector<std::string>& denylist = v.tag_denylist.items;
  const struct {
    std::string_view tag;
    bool Values::*disable;
    std::string_view message;
  } denied_tags[] = {
      {"db", &Values::disable_db_metrics, "Disabling 'db' query tag metrics"},
      {"user", &Values::disable_user_metrics, "Disabling 'user' query tag metrics"},
      {"origin", &Values::disable_caller_metrics, "Disabling 'origin' query tags metrics"},
  };
  for (const auto& denied : denied_tags) {
    if (!contains(denylist, denied.tag)) continue;
    d.notes.push_back({Note::Level::kInfo, std::string(denied.message)});
    v.*denied.disable = true;
  }
  RETURN_IF_ERROR(ConfigureDigestNormaliser(v, normaliser));

  ASSIGN_OR_RETURN(d.comment_restriction, ConfigureCommentRestriction(v.query_comment_pattern));
  // Text switched on at run time goes to the gateway as well: with one configured, nothing it
  // protects may reach the service whatever the switches say.
  d.sample_text_to_gateway = !v.security_gateway.empty();
  if (std::string policy = SamplingPolicyMessage(v); !policy.empty()) {
    d.notes.push_back({Note::Level::kInfo, std::move(policy)});
  }
  RETURN_IF_ERROR(ConfigureSamplePatternFilter(v.query_whitelist_pattern, v.query_blacklist_pattern));

  v.credentials_file = ExpandCredentialsFile(v.credentials_file, v.host_id);
  return d;
}

}  // namespace options
