/*
 * Turns text from the command line, the environment, JSON files and a parameter store into the
 * values of declared options. Parse drives it: it clears the marks, runs the local sources once to
 * learn the parameter store prefix, then runs them again for good and adds the parameter store.
 * The sources meet in set, which hands the text to the option's value object and records the
 * option in set_ and sources_. Precedence comes from call order, because setIfUnset skips an
 * option already in set_. Options must be declared before Parse: an undeclared name is an error on
 * the command line and ignored elsewhere.
 */
#include "zarn-config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarn-core/base/gotext.h"
#include "zarn-core/base/json_limits.h"
#include "zarn-core/base/strings.h"

extern char** environ;

namespace config {
namespace {

using nlohmann::json;

constexpr std::string_view kSensitiveText = "<sensitive>";

// SplitList splits a comma-separated list, dropping empty pieces.
std::vector<std::string> SplitList(std::string_view text) {
  // Text the slice refuses gives an empty list, so a caller such as readConfigFiles then has
  // nothing to loop over.
  StringSlice list;
  if (!list.Set(text)) return {};
  return list.items;
}

// JsonText turns a configuration member's value into option text. A value nested in an array
// or object takes the natural text form, where numbers switch to exponent notation later.
std::string JsonText(const json& v, bool nested) {
  switch (v.type()) {
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: {
      // Numbers are read as doubles, so 2000000 becomes "2e+06", which an integer rejects.
      double d = v.get<double>();
      return nested ? base::FormatFloatV(d) : base::FormatFloat(d);
    }
    case json::value_t::array: {
      std::vector<std::string> items;
      // Elements count as nested at any depth, so only a number that is itself the member's value
      // takes the FormatFloat form.
      for (const json& item : v) items.push_back(JsonText(item, true));
      return base::FormatList(items);
    }
    case json::value_t::object: {
      std::map<std::string, std::string> members;
      for (const auto& [key, item] : v.items()) members[key] = JsonText(item, true);
      return base::FormatMap(members);
    }
    // A JSON null ends up here and is offered to the option as this text; it does not mean "keep
    // the default".
    default:
      return "<nil>";
  }
}

// Configuration files are small; a bigger one is a mistake (a device, a log) and is refused
// before it can fill the memory.
constexpr size_t kMaxConfigFileBytes = 1 << 20;

// Members nest at most this deep: their text form is built recursively.
constexpr int kMaxConfigDepth = 32;

// ReadFile reads the whole file. The error names the path and the reason.
base::Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::string content;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n == 0) break;
    // A signal arrived before any data was read; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    // The size is checked before appending, so content never grows past the limit: a file of
    // exactly 1048576 bytes passes, one byte more is refused.
    if (n < 0 || content.size() + static_cast<size_t>(n) > kMaxConfigFileBytes) {
      // The reason is built before close, which may overwrite errno.
      std::string reason = n < 0 ? std::strerror(errno) : fmt::format("larger than {} bytes", kMaxConfigFileBytes);
      ::close(fd);
      return base::Err(fmt::format("read {}: {}", path, reason));
    }
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

Process Process::FromMain(int argc, char** argv) {
  Process p;
  for (int i = 1; i < argc; ++i) p.args.emplace_back(argv[i]);
  // The entries are copied, so later changes to the environment do not reach Parse.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) p.env.emplace_back(*e);
  return p;
}

void Config::Init() {
  if (!initialised_) {
    // Set before the first Add, because addOption calls Init while this is false and would recurse
    // without end.
    initialised_ = true;
    // Must come before the Add below, which records the current value as the default text. The
    // first Init thus replaces whatever the caller stored here.
    ConfigFileStrict = true;
    Add(&ConfigFile, "config-file", "Read configuration from this array of files");
    Add(&ConfigFileStrict, "config-file-strict",
        "Return an error if any of config-file files don't exist or can't be read from");
    Add(&ParameterStorePrefix, "parameter-store-prefix", "Parameter store prefixes comma separated");
    Add(&version_, "version", "Show version and exit");
    Add(&build_version_, "build-version", "Show build version and exit");
    Add(&help_, "help", "Show this usage message");
    // "h" borrows the value object owned by "help", so either name sets help_. Passing no owner
    // keeps the object from being freed twice.
    addOption("h", "Show this usage message", options_.at("help").value, nullptr);
    Add(&help_json_, "help-json", "Show this usage message as JSON");
    Hide({"build-version", "h"});
  }
  // Only the marks are cleared; the bound variables keep their current values.
  set_.clear();
  sources_.clear();
}

// Records the value's present text as the default shown by usage, so a variable must hold its
// default before it is declared. The first declaration also triggers Init, which fixes the default
// of config-file; ConfigFile has to be filled before that.
void Config::addOption(std::string_view name, std::string_view usage, config::Value* value,
                       std::unique_ptr<config::Value> owned) {
  if (!initialised_) Init();  // built-in options come first
  if (options_.contains(name)) detail::ProgrammingError("flag redefined: " + std::string(name));
  std::string key(name);
  options_.emplace(key, Option{key, std::string(usage), value->String(), value, std::move(owned)});
}

// Names are not checked against options_, so an option may be hidden before it is declared.
void Config::Hide(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) hidden_.emplace(name);
}

void Config::MarkSensitive(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) sensitive_.emplace(name);
}

const Config::Option* Config::find(std::string_view name) const {
  auto it = options_.find(name);
  // The pointer stays valid while options are added, since std::map does not move its elements.
  return it == options_.end() ? nullptr : &it->second;
}

std::vector<const Config::Option*> Config::visible(bool include_hidden) const {
  std::vector<const Option*> list;
  for (const auto& [name, option] : options_) {
    if (include_hidden || !hidden_.contains(name)) list.push_back(&option);
  }
  return list;
}

std::ostream& Config::out() const { return process_.out ? *process_.out : std::cout; }

// Sets the option whether or not it was set before; callers that must respect precedence go
// through setIfUnset.
base::Status Config::set(const Option& option, std::string_view text, std::string_view source) {
  base::Status status = option.value->Set(text);
  if (!status) {
    // A secret stays out of the message even when it is malformed.
    std::string shown = sensitive_.contains(option.name) ? "" : base::Quote(text) + " ";
    return base::Err(fmt::format("invalid value {}for flag -{}: {}", shown, option.name, status.error().Message()));
  }
  // Marked only after the value accepted the text, so a refused text leaves the option open to
  // later sources.
  set_.insert(option.name);
  sources_[option.name] = source;
  return {};
}

// Success also covers "nothing done": an unknown name, or an option already set, whose new text is
// not even checked. An error means a known, unset option refused the text.
base::Status Config::setIfUnset(std::string_view name, std::string_view text, std::string_view source) {
  const Option* option = find(name);
  if (option == nullptr || set_.contains(name)) return {};
  return set(*option, text, source);
}

base::Status Config::parseArgs(const std::vector<std::string>& args, std::string_view source) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // The first argument that is not an option ends parsing without an error, and so does a lone
    // "-". In "-a=1 file -b=2", -b is never looked at.
    if (arg.size() < 2 || arg[0] != '-') return {};
    std::string_view name = arg.substr(1);
    if (name[0] == '-') {
      if (name.size() == 1) return {};  // "--" ends the options
      name.remove_prefix(1);
    }
    // Catches forms such as "---name" and "-=value". One or two leading dashes mean the same.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return base::Err(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> text;
    // Splits at the first "=", so "-a=b=c" gives a the text "b=c". "-a=" gives an empty text,
    // which differs from no text at all and does not consume the next argument.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      text = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Option* option = find(name);
    if (option == nullptr) return base::Err(fmt::format("flag provided but not defined: -{}", name));
    if (!text) {
      // A boolean never takes the following argument: "-help false" sets help to true, then
      // parsing stops at "false".
      if (option->value->IsBoolFlag()) {
        text = "true";
      } else if (i + 1 < args.size()) {
        // The next argument is taken as it stands, even if it begins with a dash; advancing i
        // keeps it from being read as an option.
        text = args[++i];
      } else {
        return base::Err(fmt::format("flag needs an argument: -{}", name));
      }
    }
    // Uses set and not setIfUnset, so when an option is repeated the last one wins.
    RETURN_IF_ERROR(set(*option, *text, source));
    // An option given an empty text is set, but no source is claimed for it.
    if (option->value->String().empty()) sources_.erase(option->name);
  }
  return {};
}

// Maps option names to values. With EnvPrefix "BM", the entry "BM_LOG_LEVEL=debug" has its "=" at
// 12 and a prefix of 3 characters; the 9 between them, "LOG_LEVEL", become "log-level".
std::map<std::string, Config::EnvironmentValue> Config::environmentValues(const std::vector<std::string>& env) const {
  std::string prefix = EnvPrefix + "_";
  std::map<std::string, EnvironmentValue> values;
  for (std::string_view entry : env) {
    size_t eq = entry.find('=');
    // The last test keeps the subtraction below from wrapping when the prefix itself contains "=".
    // Parse rejects such a prefix, but Normalize and UnknownEnvironment can run without Parse.
    if (!entry.starts_with(prefix) || eq == std::string_view::npos || eq < prefix.size()) {
      continue;
    }
    std::string name(entry.substr(prefix.size(), eq - prefix.size()));
    for (char& c : name) c = c == '_' ? '-' : base::ToLower(c);
    // Variables that differ only in case, or in "_" against "-", share one name; the later entry
    // replaces the earlier.
    values[name] = {std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))};
  }
  return values;
}

std::vector<std::string> Config::UnknownEnvironment() const {
  std::vector<std::string> out;
  for (const auto& [name, value] : environmentValues(process_.env)) {
    if (find(name) == nullptr) out.push_back(value.variable);
  }
  // The map is ordered by option name, which can differ from the order of the variable names
  // returned here.
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& env) const {
  std::map<std::string, std::string> values;
  for (auto& [name, value] : environmentValues(env)) values[name] = std::move(value.text);
  return values;
}

base::Status Config::applyEnvironment() {
  // Variables that name no option may belong to other programs and are left alone.
  for (const auto& [name, value] : environmentValues(process_.env)) {
    base::Status status = setIfUnset(name, value.text, kSourceEnviron);
    if (!status) return base::Err(status.error().Wrap("environment variable " + value.variable));
  }
  return {};
}

base::Status Config::readConfigFiles() {
  // Only a list the user named must exist; the built-in default may be absent.
  bool strict = ConfigFileStrict && set_.contains("config-file");
  // The list is split before the first file is read, so a config-file member inside a file does
  // not change which files this pass reads. When several files give the same option, the first one
  // wins.
  for (const std::string& path : SplitList(ConfigFile)) RETURN_IF_ERROR(readConfigFile(path, strict));
  return {};
}

base::Status Config::readConfigFile(const std::string& path, bool strict) {
  base::Result<std::string> content = ReadFile(path);
  if (!content) {
    // Strictness covers only files that cannot be opened or read or are too large. Once the
    // content is loaded, bad JSON or a refused value is an error either way.
    if (strict) return base::Err(content.error());
    return {};
  }
  // A value takes at least a byte: the file's size limit bounds their number.
  if (!base::JsonWithinLimits(*content, {.depth = kMaxConfigDepth, .values = kMaxConfigFileBytes})) {
    return base::Err(fmt::format("config file {}: values nested deeper than {} levels", path, kMaxConfigDepth));
  }
  json doc;
  try {
    doc = json::parse(*content);
  } catch (const json::parse_error& e) {
    // The parser's own text quotes the bytes it last read, which may be a secret.
    return base::Err(fmt::format("config file {}: invalid JSON: syntax error at byte {}", path, e.byte));
  } catch (const json::exception& e) {
    // Reached by failures other than syntax, such as a number too large for a double like 1e999.
    // The error number is reported instead of the library's text.
    return base::Err(fmt::format("config file {}: invalid JSON (error {})", path, e.id));
  }
  if (!doc.is_object()) return base::Err(fmt::format("config file {}: not a JSON object", path));
  // Members come in name order, not file order. The first refused value ends the loop, and options
  // set before it stay set.
  for (const auto& [name, value] : doc.items()) {
    base::Status status = setIfUnset(name, JsonText(value, false), kSourceCfgFile);
    if (!status) return base::Err(status.error().Wrap(fmt::format("config file {}", path)));
  }
  return {};
}

// Creates the store on first use and keeps it for later calls; a failed attempt is not remembered,
// so the next call tries again. The registry owns the returned store.
base::Result<ParameterStore*> Config::parameterStore() {
  if (parameter_store_ == nullptr) {
    if (!parameter_store_factory_) {
      return base::Err(
          fmt::format("failed to create ssm client for parameter-store-prefix {}: "
                      "no parameter store support in this program",
                      base::Quote(ParameterStorePrefix)));
    }
    base::Result<std::unique_ptr<ParameterStore>> created = parameter_store_factory_();
    if (!created) return base::Err(created.error());
    if (*created == nullptr) return base::Err("failed to create ssm client");
    parameter_store_ = std::move(*created);
  }
  return parameter_store_.get();
}

base::Status Config::readParameterStore() {
  if (ParameterStorePrefix.empty()) return {};
  ASSIGN_OR_RETURN(ParameterStore * store, parameterStore());
  ASSIGN_OR_RETURN(auto values, store->ReadParameters(SplitList(ParameterStorePrefix)));
  for (const auto& [name, text] : values) {
    (void)setIfUnset(name, text, kSourceParameterStore);  // a bad value leaves the option alone
  }
  return {};
}

base::Result<ParseOutcome> Config::Parse(std::optional<std::vector<std::string>> args) {
  // Clears the marks of an earlier Parse; otherwise setIfUnset would skip the options it had set.
  Init();
  // An entry's name ends at its first "=", so no variable could match such a prefix.
  if (EnvPrefix.find('=') != std::string::npos) {
    return base::Err("invalid character in environment prefix: '='");
  }
  // Decided by whether a list was given, not by its content: an empty list still counts as "args"
  // and keeps the process's arguments from being read.
  std::string_view source = args ? kSourceArgs : kSourceCmdline;
  const std::vector<std::string>& list = args ? *args : process_.args;

  // A first pass over the local sources learns a parameter-store-prefix given by any of them.
  // Only the values stay: marks and sources are recorded again below, and config-file is put
  // back so that it keeps its own precedence.
  std::string config_file = ConfigFile;
  RETURN_IF_ERROR(parseArgs(list, source));
  RETURN_IF_ERROR(applyEnvironment());
  RETURN_IF_ERROR(readConfigFiles());
  // Without this, the second pass would find the options already set and the environment and files
  // would be skipped.
  set_.clear();
  sources_.clear();
  ConfigFile = config_file;

  // Fails early if no store can be made, even when only the version was asked for. The store is
  // kept for readParameterStore.
  if (!ParameterStorePrefix.empty()) RETURN_IF_ERROR(parameterStore());

  RETURN_IF_ERROR(parseArgs(list, source));
  // Values survive from the first pass, so a version request made through the environment or a
  // file is seen here too.
  if (version_) {
    out() << Name << " version " << Version << "\n";
    return ParseOutcome::kExit;
  }
  if (build_version_) {
    out() << BuildVersion << "\n";
    return ParseOutcome::kExit;
  }
  RETURN_IF_ERROR(applyEnvironment());
  RETURN_IF_ERROR(readConfigFiles());
  RETURN_IF_ERROR(readParameterStore());
  // Help waits until the sources have been applied, because Usage prints current values. If both
  // forms were asked for, JSON wins.
  if (help_json_) {
    UsageJSON(false, false);
    return ParseOutcome::kExit;
  }
  if (help_) {
    Usage(false);
    return ParseOutcome::kExit;
  }
  return ParseOutcome::kRun;
}

// Options it sets are marked as well, so a second call cannot change them, even with the same
// source name.
void Config::SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values) {
  for (const auto& [name, text] : values) (void)setIfUnset(name, text, source);
}

std::map<std::string, CurrentOption> Config::CurrentConfig() const {
  std::map<std::string, CurrentOption> current;
  for (const auto& [name, option] : options_) {
    bool sensitive = sensitive_.contains(name);
    auto source = sources_.find(name);
    // The source is empty for an untouched option and also for one given an empty text on the
    // command line.
    current[name] = CurrentOption{
        sensitive ? std::string(kSensitiveText) : option.value->String(),
        source == sources_.end() ? "" : source->second,
        sensitive,
    };
  }
  return current;
}

void Config::Usage(bool include_hidden) const {
  std::vector<const Option*> options = visible(include_hidden);
  std::string text = fmt::format("{} is {}\n\n", Name, Synopsis);
  for (const Option* option : options) {
    std::string left = fmt::format("  -{}={}", option->name, base::Quote(option->default_text));
    // Keeps descriptions aligned: up to 30 characters are padded to 30, while 31 or more push the
    // description to the next line behind 30 spaces.
    if (left.size() <= 30) {
      left.resize(30, ' ');
    } else {
      left.append(1, '\n').append(30, ' ');
    }
    text += fmt::format("{} {}\n", left, option->usage);
  }
  text +=
      "\n  Flag                         Current value\n"
      "--------------------------------------------\n";
  for (const Option* option : options) {
    std::string value = sensitive_.contains(option->name) ? std::string(kSensitiveText) : option->value->String();
    // Two spaces, a dash and 27 columns make the same 30-character width as above. A longer name
    // is not cut; it shifts its value to the right.
    text += fmt::format("  -{:<27} {}\n", option->name, base::Quote(value));
  }
  out() << text;
}

void Config::UsageJSON(bool include_hidden, bool indent) const {
  // The ordered type writes members in the order they are added below, where plain json would sort
  // them by name.
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version;
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  doc["buildVersion"] = BuildVersion;
  doc["options"] = nlohmann::ordered_json::array();
  for (const Option* option : visible(include_hidden)) {
    nlohmann::ordered_json entry;
    entry["name"] = option->name;
    entry["description"] = option->usage;
    entry["default"] = option->default_text;
    // The scope appears only when hidden options are listed, since otherwise the list holds public
    // ones alone.
    if (include_hidden) entry["scope"] = hidden_.contains(option->name) ? "hidden" : "public";
    doc["options"].push_back(std::move(entry));
  }
  // Invalid UTF-8 in a text becomes U+FFFD instead of failing the whole output.
  out() << doc.dump(indent ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

}  // namespace config
