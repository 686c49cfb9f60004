// Post-parse processing of the options shared by the agents: the checks that stop start-up, the
// clamps, and the values derived from option texts. Every function here is pure (or only
// validates) so that start-up decides how to log and exit; errors carry the exact text to log at
// FATAL and, as their code, the exit status.
//
//   RETURN_IF_ERROR(options::CheckIdentity(values));
//   options::ClampSampleLengths(values);
//   ASSIGN_OR_RETURN(options::Derived derived, options::Derive(values, normaliser));
//   for (const auto& note : derived.notes) Log(note.level, note.text);
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-agents/options/options.h"
#include "zarn-core/base/result.h"
#include "zarn-core/digest/digest.h"

namespace options {

// Largest accepted sample length; longer or non-positive lengths are raised or cut to it.
inline constexpr int kMaxSampleLength = 63488;
// Largest digest length limit; values outside 1..kMaxDigestLength (-1 included) become it.
inline constexpr int kMaxDigestLength = 65000;
// The host type filled into the credentials-file path for "%t".
inline constexpr std::string_view kHostType = "mysql";

// Exit statuses of the start-up checks below.
inline constexpr int kExitFatal = 1;
inline constexpr int kExitNoApiToken = 3;

// A line start-up logs on behalf of the processing.
struct Note {
  enum class Level { kWarn, kInfo };
  Level level;
  std::string text;

  friend bool operator==(const Note&, const Note&) = default;
};

// CheckIdentity: host-id must not be 0 ("host-id flag required.", status 1) and api-token must
// not be empty ("api-token flag required.", status 3), checked in that order.
base::Status CheckIdentity(const Values& v);

// ClampSampleLengths: both sample lengths outside 1..kMaxSampleLength become kMaxSampleLength;
// then max-important-sample-length is raised to max-sample-length when smaller.
void ClampSampleLengths(Values& v);

// CheckLogType: log-type must be "file", "stderr" or "syslog".
base::Status CheckLogType(std::string_view log_type);

// LogRotationBytes: the size at which the log file rotates; 0 disables rotation.
int64_t LogRotationBytes(int64_t log_max_size_mb);

// CheckTagsSyncMode: tags-sync-mode must be "merge" or "mirror".
base::Status CheckTagsSyncMode(std::string_view mode);

// CleanPath gives the shortest slash-separated path equivalent to `path`: repeated slashes
// collapse, "." elements go, ".." removes the element before it (never above a leading "/");
// an empty result is ".".
std::string CleanPath(std::string_view path);

// ExpandRunDir replaces the first "{RUNDIR}" of `uri`: the text before it, `run_dir` and the
// text after it are joined by "/" (empty pieces skipped) and cleaned. Without the placeholder the
// uri is returned unchanged.
std::string ExpandRunDir(std::string_view uri, std::string_view run_dir);

// QueryCommentPrefix is put before the agent's own statements so its query sources can tell
// them apart: "/*bmopts" + the first tag delimiter + "sampleexplain*/ ".
std::string QueryCommentPrefix(std::string_view tag_delimiters);

// The guard applied to robust tasks.
struct RobustGuardSettings {
  double rate_limit = 1;  // faults per second
  std::chrono::nanoseconds timeout{std::chrono::seconds(5)};
  bool print_stack = true;
  std::chrono::nanoseconds retry_delay{0};

  friend bool operator==(const RobustGuardSettings&, const RobustGuardSettings&) = default;
};
RobustGuardSettings GuardSettings(const Values& v);

// The IDs read from sample-text-whitelist, and the error of the first piece that could not be
// read (the pieces after it are ignored).
struct SampleTextWhitelist {
  std::vector<uint64_t> ids;
  std::string error;  // empty when every piece was read
};

// ParseSampleTextWhitelist splits at ", ". A piece of exactly 16 characters is hexadecimal;
// another piece is a non-zero decimal number if it reads as one, else hexadecimal.
SampleTextWhitelist ParseSampleTextWhitelist(std::string_view text);

// ClampDigestLength maps the digest length option to the normaliser's limit.
int ClampDigestLength(int max_digest_length);

// CheckRegexp compiles `pattern` as RE2; a failure gives
// "Invalid <label> regexp <quoted pattern> : <compile error>".
base::Status CheckRegexp(std::string_view label, std::string_view pattern);

// RegexpStatus turns the result of compiling `pattern` into the error CheckRegexp gives.
base::Status RegexpStatus(std::string_view label, std::string_view pattern, base::Status compiled);

// How samples are restricted by query comments (query-comment-pattern).
enum class CommentRestriction {
  kNone,     // empty pattern: all samples
  kAny,      // "*": any comment
  kPattern,  // a regular expression for the wanted part of the comment
};

// ExpandCredentialsFile replaces every "%h" by the host-id in decimal and every "%t" by
// kHostType.
std::string ExpandCredentialsFile(std::string_view path, uint64_t host_id);

// Values derived after parsing. Options rewritten in place by Derive (aggr-uri, binding,
// max-digest-length, credentials-file, the disable-*-metrics switches) are not repeated here.
struct Derived {
  std::string query_comment_prefix;
  RobustGuardSettings guard;
  std::vector<uint64_t> sample_text_whitelist;
  CommentRestriction comment_restriction = CommentRestriction::kNone;
  bool sample_text_to_gateway = false;  // security-gateway is set: texts and plans go only to it
  std::vector<Note> notes;              // to log, in order
};

// Derive runs, in order: {RUNDIR} expansion of aggr-uri, the query comment prefix, the robust
// guard settings, the sample-text whitelist, the binding namespace, the digest length, the tag
// lists, the digest expressions, query-comment-pattern, the sampling policy message, the sample
// pattern filter and the credentials-file placeholders. The digest settings go to `normaliser`,
// the agent's one. The first failing step's error is returned; its text is the FATAL line.
base::Result<Derived> Derive(Values& v, digest::Settings& normaliser);

// The steps below hand settings to parts of the agent that other modules own. Each validates
// what it can now and is the single place where its hand-over lives.

// JoinBindingNamespace: a binding naming a container joins that container's network namespace
// and rewrites `binding` to the bound addresses; failure is "invalid binding namespace <binding>".
base::Status JoinBindingNamespace(std::string& binding);

// ConfigureDigestNormaliser hands the digest length, stop-words, tag delimiters and lists, the
// column-strip and the literal-protection expressions to `settings`. A bad expression is the
// error, as CheckRegexp words it.
base::Status ConfigureDigestNormaliser(const Values& v, digest::Settings& settings);

// ConfigureCommentRestriction restricts samples to query comments (query-comment-pattern); a
// pattern other than "*" must compile.
base::Result<CommentRestriction> ConfigureCommentRestriction(std::string_view pattern);

// ConfigureSamplePatternFilter builds the sample pattern filter from query-whitelist-pattern and
// query-blacklist-pattern; a bad expression is "Invalid whitelist pattern: <error>" (or
// blacklist).
base::Status ConfigureSamplePatternFilter(std::string_view whitelist, std::string_view blacklist);

// SamplingPolicyMessage: the INFO line that tells how samples are sent.
std::string SamplingPolicyMessage(const Values& v);

}  // namespace options
