// Configuration of the digest normaliser from the agent's options, with validation.
//
//   digest::Options o;                         // the option values, defaults as declared
//   o.stripSelectColumns = "on-truncate";
//   RETURN_IF_ERROR(digest::Configure(o, settings));
//
// Configure serves every digest option at once; the setters below serve one option each for
// callers that wire them one by one. All run during start-up, before any digest is taken.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-core/base/result.h"
#include "zarn-core/digest/digest.h"

namespace digest {

// delimitersType is the value of tag-delimiters: characters 1 and 3 separate a tag's name from
// its value, characters 2 and 4 separate tags.
class delimitersType {
 public:
  // Set accepts 0, 2 or 4 characters; one character gets a space appended ("=" means
  // separator '=', splitter space). Other lengths fail with "invalid number of delimiters".
  base::Status Set(std::string_view text);
  std::string GetSeparator() const { return TagSeparators(value_); }
  std::string GetSplit() const { return TagSplitters(value_); }
  const std::string& String() const { return value_; }

 private:
  std::string value_ = "= ";
};

// SetColumnStripRegexp serves strip-columns-regexp (all verbs) and strip-columns-regexp-insert,
// -select and -update: the column rewrite of each verb in `verbs` ("insert", "select",
// "update"; empty means all three) is done for statements matching `expr`. An empty `expr`
// clears. Errors: "unsupported verb: <verb>", or the expression's compile error.
base::Status SetColumnStripRegexp(Settings& settings, std::string_view expr, std::span<const std::string> verbs);

// SetTablesStripRegexp serves collapse-tables-regexp-select; SetWhereClauseStripRegexp serves
// collapse-where-cond-regexp. An empty `expr` clears; the error is the compile error.
base::Status SetTablesStripRegexp(Settings& settings, std::string_view expr);
base::Status SetWhereClauseStripRegexp(Settings& settings, std::string_view expr);

// SetPreserveLiteralRegexp serves digest-protect-regexp: words matching `expr` are kept as
// written (lower-cased); "*" keeps every word. An empty `expr` clears.
base::Status SetPreserveLiteralRegexp(Settings& settings, std::string_view expr);

// ChoiceFlags returns the flag bits of one choice option's value, e.g.
// ("strip-select-columns", "on-truncate") -> 0x40. Covers strip-select-columns,
// strip-update-columns, strip-insert-columns, strip-case, collapse-select-tables,
// collapse-where-conditions, truncate-multi-statements, digest-tags and trigger-flags.
base::Result<uint32_t> ChoiceFlags(std::string_view option, std::string_view value);

// Options holds the digest options as declared for the agents (names in the comments).
struct Options {
  std::string stripSelectColumns = "false";       // strip-select-columns
  std::string stripUpdateColumns = "false";       // strip-update-columns
  std::string stripInsertColumns = "false";       // strip-insert-columns
  std::string stripCase = "false";                // strip-case
  std::string collapseSelectTables = "false";     // collapse-select-tables
  std::string collapseWhereConditions = "false";  // collapse-where-conditions
  std::string truncateMultiStatements = "false";  // truncate-multi-statements
  std::string digestTags = "no";                  // digest-tags
  bool digestHexInObjectNames = true;             // digest-hex-in-object-names
  std::string triggerFlags = "collapse-columns";  // trigger-flags
  std::vector<std::string> digestFlagTriggers;    // digest-flag-triggers
  int64_t maxDigestLength = kDefaultMaxLength;    // max-digest-length
  std::string stripColumnsRegexp;                 // strip-columns-regexp
  std::string stripColumnsRegexpInsert;           // strip-columns-regexp-insert
  std::string stripColumnsRegexpSelect;           // strip-columns-regexp-select
  std::string stripColumnsRegexpUpdate;           // strip-columns-regexp-update
  std::string collapseTablesRegexpSelect;         // collapse-tables-regexp-select
  std::string collapseWhereCondRegexp;            // collapse-where-cond-regexp
  std::string digestProtectRegexp;                // digest-protect-regexp
  std::vector<std::string> digestStopwords;       // digest-stopwords
  std::string tagDelimiters = "= ";               // tag-delimiters
  std::vector<std::string> tagDenylist{"uuid"};   // tag-denylist, also tag-blacklist
  std::vector<std::string> tagAllowlist;          // tag-allowlist
};

// Configure validates `options` and applies all of them to `settings`: the flag word, the
// length limit (outside 1..65000 becomes 65000), triggers (only when the list is non-empty),
// expressions, stopwords, delimiters and tag lists. An expression that does not compile gives
// the message naming its option, e.g. "Invalid strip-columns-regexp regexp \"(\" : ...".
base::Status Configure(const Options& options, Settings& settings = ProcessSettings());

}  // namespace digest
