/*
 * Turns option strings into digest settings. Choice values are looked up in a table and their bits
 * ORed into one flag word, while regular expressions are compiled and handed to Settings by the
 * setters. Configure checks flags, trigger flags and delimiters first, then compiles and sets each
 * expression in turn, and applies the rest once those have passed.
 */
#include "zarn-core/digest/options.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include <array>

#include "zarn-core/base/gotext.h"

namespace digest {

namespace {

// An empty expression succeeds with a null pointer, which the setters pass on to clear a rewrite;
// a bad one returns RE2's message as the error.
base::Result<std::shared_ptr<const re2::RE2>> compile(std::string_view expr) {
  if (expr.empty()) return nullptr;
  re2::RE2::Options options;
  // RE2 would otherwise log the parse error itself; here it travels in the returned status.
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(expr.data(), expr.size()), options);
  if (!re->ok()) return base::Err(re->error());
  return re;
}

struct Choice {
  std::string_view option;
  std::string_view value;
  uint32_t flags;
};

// The rows with 0 make "false" and "no" valid values that add no bits, whereas a pair absent from
// the table is an error, such as "on-truncate" for strip-case.
constexpr std::array kChoices = {
    Choice{"strip-select-columns", "false", 0},
    Choice{"strip-select-columns", "always", kStripSelectColumns},
    Choice{"strip-select-columns", "on-truncate", kStripSelectColumnsOnTruncate},
    Choice{"strip-update-columns", "false", 0},
    Choice{"strip-update-columns", "always", kStripUpdateColumns},
    Choice{"strip-update-columns", "on-truncate", kStripUpdateColumnsOnTruncate},
    Choice{"strip-insert-columns", "false", 0},
    Choice{"strip-insert-columns", "always", kStripInsertColumns},
    Choice{"strip-case", "false", 0},
    Choice{"strip-case", "always", kStripCase},
    Choice{"collapse-select-tables", "false", 0},
    Choice{"collapse-select-tables", "always", kCollapseTables},
    Choice{"collapse-select-tables", "on-truncate", kCollapseTablesOnTruncate},
    Choice{"collapse-where-conditions", "false", 0},
    Choice{"collapse-where-conditions", "always", kCollapseWhere},
    Choice{"collapse-where-conditions", "on-truncate", kCollapseWhereOnTruncate},
    Choice{"truncate-multi-statements", "false", 0},
    Choice{"truncate-multi-statements", "always", kTruncateMultiStatements},
    Choice{"digest-tags", "no", 0},
    Choice{"digest-tags", "name", kDigestTagNames},
    Choice{"digest-tags", "value", kDigestTagValues},
    Choice{"digest-tags", "both", kDigestTagNames | kDigestTagValues},
    Choice{"trigger-flags", "collapse-columns", kStripSelectColumns | kStripUpdateColumns | kStripInsertColumns},
    Choice{"trigger-flags", "collapse-tables", kCollapseTables},
    Choice{"trigger-flags", "both", kStripSelectColumns | kStripUpdateColumns | kStripInsertColumns | kCollapseTables},
};

// withOption gives a compile error the message that names its option.
base::Status withOption(base::Status status, std::string_view option, std::string_view expr) {
  if (status) return status;
  return base::Err(fmt::format("Invalid {} regexp {} : {}", option, base::Quote(expr), status.error().Message()));
}

}  // namespace

base::Status delimitersType::Set(std::string_view text) {
  // The size is in bytes, so a multi-byte character counts more than once. A lone ":" is stored as
  // ": ", while 3 bytes fail and keep the previous value.
  switch (text.size()) {
    case 1:
      value_ = std::string(text) + " ";
      return {};
    case 0:
    case 2:
    case 4:
      value_ = std::string(text);
      return {};
    default:
      return base::Err("invalid number of delimiters");
  }
}

base::Status SetColumnStripRegexp(Settings& settings, std::string_view expr, std::span<const std::string> verbs) {
  static const std::string kAll[] = {"insert", "select", "update"};
  if (verbs.empty()) verbs = kAll;
  std::vector<Rewrite> targets;
  for (const std::string& verb : verbs) {
    if (verb == "insert") {
      targets.push_back(Rewrite::kInsertColumns);
    } else if (verb == "select") {
      targets.push_back(Rewrite::kSelectColumns);
    } else if (verb == "update") {
      targets.push_back(Rewrite::kUpdateColumns);
    } else {
      return base::Err("unsupported verb: " + verb);
    }
  }
  // The verbs are checked and the expression compiled before the first write, so an error changes
  // no rewrite. The targets share one compiled object.
  ASSIGN_OR_RETURN(auto re, compile(expr));
  for (Rewrite target : targets) settings.SetRewriteRegexp(target, re);
  return {};
}

base::Status SetTablesStripRegexp(Settings& settings, std::string_view expr) {
  ASSIGN_OR_RETURN(auto re, compile(expr));
  settings.SetRewriteRegexp(Rewrite::kTables, std::move(re));
  return {};
}

base::Status SetWhereClauseStripRegexp(Settings& settings, std::string_view expr) {
  ASSIGN_OR_RETURN(auto re, compile(expr));
  settings.SetRewriteRegexp(Rewrite::kWhere, std::move(re));
  return {};
}

base::Status SetPreserveLiteralRegexp(Settings& settings, std::string_view expr) {
  // A lone star does not compile as an RE2 expression, so it has to be caught before compile.
  if (expr == "*") {
    settings.SetProtect(nullptr, true);
    return {};
  }
  ASSIGN_OR_RETURN(auto re, compile(expr));
  settings.SetProtect(std::move(re), false);
  return {};
}

// Scans for an exact, case-sensitive match: digest-tags "both" gives the name and value bits
// together, "Both" is an error.
base::Result<uint32_t> ChoiceFlags(std::string_view option, std::string_view value) {
  for (const Choice& c : kChoices)
    if (c.option == option && c.value == value) return c.flags;
  return base::Err(fmt::format("invalid value {} for {}", base::Quote(value), option));
}

base::Status Configure(const Options& o, Settings& settings) {
  uint32_t flags = kMySQL;
  const std::pair<std::string_view, const std::string*> choices[] = {
      {"strip-select-columns", &o.stripSelectColumns},
      {"strip-update-columns", &o.stripUpdateColumns},
      {"strip-insert-columns", &o.stripInsertColumns},
      {"strip-case", &o.stripCase},
      {"collapse-select-tables", &o.collapseSelectTables},
      {"collapse-where-conditions", &o.collapseWhereConditions},
      {"truncate-multi-statements", &o.truncateMultiStatements},
      {"digest-tags", &o.digestTags},
  };
  for (const auto& [option, value] : choices) {
    ASSIGN_OR_RETURN(uint32_t bits, ChoiceFlags(option, *value));
    flags |= bits;
  }
  // The flag has the opposite sense of the option, so the default of true adds no bit.
  if (!o.digestHexInObjectNames) flags |= kKeepHexInNames;
  // Checked even when the trigger list is empty, and kept out of flags because these bits go to
  // SetDigestFlagTriggers alone.
  ASSIGN_OR_RETURN(uint32_t triggerFlags, ChoiceFlags("trigger-flags", o.triggerFlags));
  // Parsed into a local first, so a bad length returns before settings is touched.
  delimitersType delimiters;
  RETURN_IF_ERROR(delimiters.Set(o.tagDelimiters));

  // Expressions compile before anything is applied, so a failure leaves the settings as they
  // were except for the expressions already set.
  RETURN_IF_ERROR(withOption(SetColumnStripRegexp(settings, o.stripColumnsRegexp, {}), "strip-columns-regexp",
                             o.stripColumnsRegexp));
  // These must follow the general expression, which writes all three verbs: with "a" for all and
  // "b" for select, insert and update keep "a" and select ends with "b".
  const std::pair<std::string_view, const std::string*> columnRegexps[] = {
      {"insert", &o.stripColumnsRegexpInsert},
      {"select", &o.stripColumnsRegexpSelect},
      {"update", &o.stripColumnsRegexpUpdate},
  };
  for (const auto& [verb, expr] : columnRegexps) {
    // An empty expression would clear the general one just set for this verb.
    if (expr->empty()) continue;
    const std::string verbs[] = {std::string(verb)};
    RETURN_IF_ERROR(
        withOption(SetColumnStripRegexp(settings, *expr, verbs), fmt::format("strip-columns-regexp-{}", verb), *expr));
  }
  RETURN_IF_ERROR(withOption(SetTablesStripRegexp(settings, o.collapseTablesRegexpSelect),
                             "collapse-tables-regexp-select", o.collapseTablesRegexpSelect));
  RETURN_IF_ERROR(withOption(SetWhereClauseStripRegexp(settings, o.collapseWhereCondRegexp),
                             "collapse-where-condition-regexp", o.collapseWhereCondRegexp));
  // Skipped when empty, so a protect expression already in settings stays.
  if (!o.digestProtectRegexp.empty()) {
    RETURN_IF_ERROR(withOption(SetPreserveLiteralRegexp(settings, o.digestProtectRegexp), "digest-protect-regexp",
                               o.digestProtectRegexp));
  }

  settings.SetFlags(flags);
  settings.SetMaxLength(o.maxDigestLength);
  // An empty list leaves the triggers already in settings, and triggerFlags goes unused.
  if (!o.digestFlagTriggers.empty()) settings.SetDigestFlagTriggers(triggerFlags, o.digestFlagTriggers);
  settings.SetStopwords(o.digestStopwords);
  settings.SetDelimiters(delimiters.String());
  settings.SetDenylistedTags(o.tagDenylist);
  settings.SetAllowlistedTags(o.tagAllowlist);
  return {};
}

}  // namespace digest
