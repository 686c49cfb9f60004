// Config is the registry of the agent's named, typed options. It fills them from the command
// line, the environment, JSON configuration files, a parameter store and finally the service's
// API, in that precedence: an option set by one source is never changed by a later one. It
// remembers which source set each option, prints usage in text or JSON and reports the current
// configuration.
//
//   config::Config cfg;
//   cfg.Name = "bm-mysql-metrics";
//   cfg.EnvPrefix = "BM";
//   cfg.SetProcess(config::Process::FromMain(argc, argv));
//   cfg.Init();
//   cfg.Add(&logLevel, "log-level", "Log level");
//   base::Result<config::ParseOutcome> parsed = cfg.Parse();
//   if (!parsed) { /* log at FATAL, exit 1 */ }
//   if (*parsed == config::ParseOutcome::kExit) return 0;  // usage or version was printed
//
// Thread contract: not thread-safe. Options are declared and parsed during start-up by one
// thread; afterwards the registry and the bound variables are only read.
#pragma once

#include <chrono>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "zarn-config/parameter_store.h"
#include "zarn-config/value.h"
#include "zarn-core/base/result.h"

namespace config {

// Names of the sources that set options.
inline constexpr std::string_view kSourceCmdline = "cmdline";  // the process's own arguments
inline constexpr std::string_view kSourceArgs = "args";        // an argument list given to Parse
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgFile = "cfgfile";
inline constexpr std::string_view kSourceParameterStore = "awsps";
inline constexpr std::string_view kSourceAPI = "api";

// CurrentOption is one option as reported to the API.
struct CurrentOption {
  std::string Value;   // the text form; "<sensitive>" for a sensitive option
  std::string Source;  // the source that set it; empty while at its default
  bool Sensitive = false;

  friend bool operator==(const CurrentOption&, const CurrentOption&) = default;
};

// Process is what Parse reads from and writes to outside the registry.
struct Process {
  std::vector<std::string> args;  // the arguments after the program name
  std::vector<std::string> env;   // the environment, "NAME=value" entries
  std::ostream* out = nullptr;    // usage and version text; null is standard output

  // FromMain takes main's arguments and the process environment, writing to standard output.
  static Process FromMain(int argc, char** argv);
};

// ParseOutcome tells the caller of Parse what to do next.
enum class ParseOutcome {
  kRun,   // options are filled: go on
  kExit,  // version or usage was printed as asked: exit with status 0
};

class Config {
 public:
  Config() = default;
  // Options hold pointers to the fields below.
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Set before Init.
  std::string Name;          // program name
  std::string Version;       // printed by -version
  std::string Synopsis;      // one paragraph printed by usage
  std::string ConfigFile;    // comma-separated file paths: default, then value, of config-file
  std::string EnvPrefix;     // environment variables are EnvPrefix + "_" + NAME
  std::string BuildVersion;  // printed by -build-version
  // Bound to options parameter-store-prefix and config-file-strict.
  std::string ParameterStorePrefix;
  bool ConfigFileStrict = true;

  // SetProcess replaces the arguments, environment and output Parse uses (empty by default).
  void SetProcess(Process process) { process_ = std::move(process); }

  // SetParameterStoreFactory installs the parameter store client's maker. Without one, a
  // non-empty parameter-store-prefix fails Parse.
  void SetParameterStoreFactory(ParameterStoreFactory factory) { parameter_store_factory_ = std::move(factory); }

  // Init declares the built-in options the first time and forgets which options were set and
  // by which source every time. Safe to call again.
  void Init();

  // Add declares option `name` bound to *var, which must outlive the registry: a bool, integer,
  // enumeration (as its underlying integer), float, double, std::string or
  // std::chrono::nanoseconds variable, or any Value object. The default text is the value's
  // text form now. Another type, or a name declared twice, stops the program.
  template <class T>
  void Add(T* var, std::string_view name, std::string_view usage) {
    if constexpr (std::is_base_of_v<config::Value, T>) {
      addOption(name, usage, var, nullptr);
    } else if constexpr (detail::kSupportedScalar<T>) {
      auto owned = std::make_unique<detail::Var<T>>(var);
      config::Value* value = owned.get();
      addOption(name, usage, value, std::move(owned));
    } else {
      detail::ProgrammingError("variable type not supported for option " + std::string(name));
    }
  }

  // Add declares option `name` bound to a number or duration *var that refuses values below
  // `minimum`, whichever source gives them. A default below the minimum stops the program.
  template <class T, class M>
  void Add(T* var, std::string_view name, std::string_view usage, AtLeast<M> minimum) {
    static_assert((std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) || std::is_same_v<T, std::chrono::nanoseconds>,
                  "a minimum needs a number or a duration");
    const T least(minimum.value);
    if (*var < least) detail::ProgrammingError("default below the minimum for option " + std::string(name));
    auto owned = std::make_unique<detail::Var<T>>(var, least);
    config::Value* value = owned.get();
    addOption(name, usage, value, std::move(owned));
  }

  // Add declares option `name` with a value object the registry keeps.
  void Add(std::unique_ptr<config::Value> value, std::string_view name, std::string_view usage) {
    config::Value* raw = value.get();
    addOption(name, usage, raw, std::move(value));
  }

  // Hide leaves options out of usage unless hidden ones are asked for.
  void Hide(std::initializer_list<std::string_view> names);
  // MarkSensitive keeps options' current values out of usage and the reported configuration.
  void MarkSensitive(std::initializer_list<std::string_view> names);

  // Parse fills every option from all sources: `args` (source "args") or else the process's
  // arguments (source "cmdline"), then the environment, the configuration files and the
  // parameter store. It returns the first fatal error; values set before it stay set. Fatal
  // are: a malformed argument list, an environment variable that names an option but holds a
  // value it refuses, and a configuration file the user named (config-file, strict) that cannot
  // be read, is not one JSON object or holds a refused value. Error texts never show the value
  // of a sensitive option. When
  // version or usage was asked for, it writes it to the process output and returns kExit.
  base::Result<ParseOutcome> Parse(std::optional<std::vector<std::string>> args = std::nullopt);

  // SetMultipleWithSource sets every listed option that no source has set yet and records
  // `source` for it. Unknown names and unreadable values are skipped silently.
  void SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& values);

  // CurrentConfig reports every option, hidden ones included.
  std::map<std::string, CurrentOption> CurrentConfig() const;

  // Usage writes the text usage to the process output.
  void Usage(bool include_hidden) const;
  // UsageJSON writes the usage as one JSON object and a newline to the process output,
  // indented by two spaces per level when `indent`.
  void UsageJSON(bool include_hidden, bool indent) const;

  // UnknownEnvironment lists the variables of the process's environment that carry the prefix
  // but name no option (a misspelt option, most likely), sorted.
  std::vector<std::string> UnknownEnvironment() const;
  // Normalize maps environment entries EnvPrefix + "_" + NAME + "=" + value to option values:
  // the option name is NAME with "_" replaced by "-", lower-cased.
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& env) const;

 private:
  struct Option {
    std::string name;
    std::string usage;
    std::string default_text;
    config::Value* value;
    std::unique_ptr<config::Value> owned;  // null when the caller owns the value
  };

  void addOption(std::string_view name, std::string_view usage, config::Value* value,
                 std::unique_ptr<config::Value> owned);
  const Option* find(std::string_view name) const;
  std::vector<const Option*> visible(bool include_hidden) const;
  std::ostream& out() const;

  // set marks the option as set by source; the error names the option and the text.
  base::Status set(const Option& option, std::string_view text, std::string_view source);
  // setIfUnset sets a known option no source has set yet; other names are skipped.
  base::Status setIfUnset(std::string_view name, std::string_view text, std::string_view source);

  base::Status parseArgs(const std::vector<std::string>& args, std::string_view source);
  // EnvironmentValue is an option's text from the environment and the variable that held it.
  struct EnvironmentValue {
    std::string variable;
    std::string text;
  };
  std::map<std::string, EnvironmentValue> environmentValues(const std::vector<std::string>& env) const;
  // applyEnvironment sets the options named by the environment; the error names the variable.
  base::Status applyEnvironment();
  base::Status readConfigFiles();
  base::Status readConfigFile(const std::string& path, bool strict);
  base::Result<ParameterStore*> parameterStore();
  base::Status readParameterStore();

  // Constant after the first Init.
  bool initialised_ = false;
  std::map<std::string, Option, std::less<>> options_;  // ordered by name for usage
  std::set<std::string, std::less<>> hidden_;
  std::set<std::string, std::less<>> sensitive_;
  Process process_;
  ParameterStoreFactory parameter_store_factory_;

  // Built-in option variables.
  bool version_ = false;
  bool build_version_ = false;
  bool help_ = false;
  bool help_json_ = false;

  // Reset by Init.
  std::set<std::string, std::less<>> set_;                   // options some source has set
  std::map<std::string, std::string, std::less<>> sources_;  // option -> source name

  std::unique_ptr<ParameterStore> parameter_store_;  // created when first needed
};

}  // namespace config
