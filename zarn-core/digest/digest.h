// SQL digest normaliser: turns the text of one statement into its digest, a lower-cased text in
// which literals become '?', whitespace and comments are normalised away, repeated value lists
// are folded and (by option) column lists, table lists, WHERE conditions and CASE bodies are
// replaced by fixed markers. It also returns the statement's verb, the tags found in its
// comments and whether the text was cut at the length limit.
//
//   digest::Output out = digest::Digest("SELECT * FROM t WHERE a = 1", digest::kMySQL);
//   out.digest == "select * from t where a=?", out.verb == "select"
//   uint64_t id = digest::QueryId(out.digest);
//
// The normaliser works in one pass over a private copy of the text, writing the digest in
// place behind the reader; with kMySQL a second step over that (short) digest writes it in one
// canonical form, the same for a statement and for a server's digest text of it (DIGEST_TEXT).
// Any byte sequence is valid input.
//
// Kept free of the Result/expected headers (option validation lives in options.h) so that the
// fuzzer, built with another compiler, can compile it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-core/base/mutex.h"

namespace re2 {
class RE2;
}

namespace digest {

// Digest flag bits. A flag set is the OR of some of them.
inline constexpr uint32_t kMySQL = 0x2;  // backquotes, '#' comments, version comments, "strings"
inline constexpr uint32_t kStripSelectColumns = 0x20;
inline constexpr uint32_t kStripSelectColumnsOnTruncate = 0x40;
inline constexpr uint32_t kStripUpdateColumns = 0x80;
inline constexpr uint32_t kStripUpdateColumnsOnTruncate = 0x100;
inline constexpr uint32_t kStripInsertColumns = 0x200;
inline constexpr uint32_t kDigestTagNames = 0x400;
inline constexpr uint32_t kDigestTagValues = 0x800;
inline constexpr uint32_t kCollectComments = 0x1000;
inline constexpr uint32_t kKeepHexInNames = 0x10000;  // do not digest hex runs in identifiers
inline constexpr uint32_t kNoLengthLimit = 0x20000;
inline constexpr uint32_t kTruncateMultiStatements = 0x40000;
inline constexpr uint32_t kCollapseTables = 0x100000;
inline constexpr uint32_t kCollapseTablesOnTruncate = 0x200000;
inline constexpr uint32_t kCollapseWhere = 0x400000;
inline constexpr uint32_t kCollapseWhereOnTruncate = 0x800000;
inline constexpr uint32_t kStripCase = 0x1000000;

inline constexpr int64_t kDefaultMaxLength = 2048;
inline constexpr int64_t kMaxMaxLength = 65000;

// Tag is one query comment tag, name and value already normalised.
struct Tag {
  std::string Name;
  std::string Value;
  friend bool operator==(const Tag&, const Tag&) = default;
};

// Output is what one Digest call returns.
struct Output {
  std::string digest;
  std::string verb;  // empty when the digest has no verb; callers drop such statements
  std::vector<Tag> tags;
  bool truncated = false;
  std::string comments;  // with kCollectComments: "/* " + the comment bodies + "*/", else empty
};

// The regular expressions that switch a rewrite on for the statements they match.
enum class Rewrite { kInsertColumns, kSelectColumns, kUpdateColumns, kTables, kWhere };
inline constexpr int kRewriteCount = 5;

// Settings are the normaliser's configuration. The agent's start-up makes one, writes it before
// any digest is taken and hands it to every task that digests; it is read without locks
// afterwards. Only the tag deny/allow lists may change later and are guarded by their own mutex.
class Settings {
 public:
  Settings();
  ~Settings();

  // Flag word used by the MySQL front (digest::mysql::Digest). Read and written atomically.
  uint32_t Flags() const { return flags_.load(std::memory_order_relaxed); }
  void SetFlags(uint32_t flags) { flags_.store(flags, std::memory_order_relaxed); }

  // Length limit; values outside 1..65000 become 65000.
  void SetMaxLength(int64_t length);
  size_t MaxLength() const { return maxLength_; }

  // Triggers: when a statement (folded: lower case, whitespace runs to one space) contains one
  // of the strings, `flags` is OR-ed into its flags. An empty list removes the triggers.
  void SetDigestFlagTriggers(uint32_t flags, std::span<const std::string> triggers);
  const std::vector<std::string>& Triggers() const { return triggers_; }
  uint32_t TriggerFlags() const { return triggerFlags_; }

  // Stopwords: the digest is cut after the earliest occurrence of any of them.
  void SetStopwords(std::span<const std::string> stopwords);
  const std::vector<std::string>& Stopwords() const { return stopwords_; }

  // Tag delimiters as a validated 2- or 4-character text (see delimiters.h).
  void SetDelimiters(std::string delimiters) { delimiters_ = std::move(delimiters); }
  const std::string& Delimiters() const { return delimiters_; }

  // The expression of one rewrite; null clears it.
  void SetRewriteRegexp(Rewrite which, std::shared_ptr<const re2::RE2> re);
  const re2::RE2* RewriteRegexp(Rewrite which) const { return rewrites_[int(which)].get(); }

  // The literal-protection expression; `everything` protects every bare word instead.
  void SetProtect(std::shared_ptr<const re2::RE2> re, bool everything);
  const re2::RE2* Protect() const { return protect_.get(); }
  bool ProtectEverything() const { return protectEverything_; }

  // Tag deny/allow lists. Set* replace the list (empty names skipped). Thread-safe.
  void SetDenylistedTags(std::span<const std::string> names);
  void SetAllowlistedTags(std::span<const std::string> names);
  void AddDenylistedTag(std::string_view name);
  // TagAllowed: with a non-empty allowlist, only its names; otherwise all but the denylist.
  bool TagAllowed(std::string_view name) const;

 private:
  std::atomic<uint32_t> flags_{kMySQL};
  size_t maxLength_ = kDefaultMaxLength;
  uint32_t triggerFlags_ = 0;
  std::vector<std::string> triggers_;
  std::vector<std::string> stopwords_;
  std::string delimiters_ = "= ";
  std::shared_ptr<const re2::RE2> rewrites_[kRewriteCount];
  std::shared_ptr<const re2::RE2> protect_;
  bool protectEverything_ = false;

  mutable base::Mutex tagsMutex_;
  std::set<std::string, std::less<>> denylist_ GUARDED_BY(tagsMutex_);
  std::set<std::string, std::less<>> allowlist_ GUARDED_BY(tagsMutex_);
};

// ProcessSettings is a shared instance for tools and tests, and the default of the calls below
// that take settings; the agent never reads it, it hands its own Settings in.
Settings& ProcessSettings();

// Digest normalises `text` with `flags`. It works on a per-thread copy of only the part of the
// text it can read (with a length limit, the limit plus the identifier overhang), so the cost
// of a long statement does not grow with its length. When `delimiters` has a non-empty first element, it replaces the
// tag delimiters for this call. Never fails; thread-safe for concurrent calls.
Output Digest(std::string_view text, uint32_t flags, std::span<const std::string> delimiters = {},
              const Settings& settings = ProcessSettings());

// GetVerb returns the verb of a digest: after whitespace, '(' and version comments, the run of
// lower-case letters (and '_' after the first). Empty when there is none.
std::string_view GetVerb(std::string_view digest);

// TagSeparators and TagSplitters give the name/value separators (characters 1 and 3) and the
// tag splitters (characters 2 and 4) of a delimiters text; one character when the text is not
// 4 long or both are equal.
std::string TagSeparators(std::string_view delimiters);
std::string TagSplitters(std::string_view delimiters);

// NormaliseTagText applies the tag-value rule: the plain form (lower case, runs of other
// characters to one '_', no leading '_') or, with `digesting`, the form that cuts numbers and
// hex runs ("user123" -> "user_").
std::string NormaliseTagText(std::string_view text, bool digesting);

}  // namespace digest
