// Declarer writes an option set as a table: one call per option, in declaration order, with its
// variable, name, usage text and visibility.
//
//   options::Declarer declare(cfg);
//   declare
//       (&v.log_dir, "log-dir", "Directory of the log")
//       (&v.deprecated.flag, "old-switch", options::kDeprecated, options::kHidden)
//       (&v.max_conns, "max-conns", "Connections at most", config::AtLeast{1});
#pragma once

#include <memory>
#include <string_view>

#include "zarn-config/config.h"

namespace options {

// The usage text of options that are accepted and ignored.
inline constexpr std::string_view kDeprecated = "DEPRECATED";

enum Visibility { kPublic, kHidden };

// kNonNegative refuses negative numbers and durations.
inline constexpr config::AtLeast<int> kNonNegative{0};

class Declarer {
 public:
  explicit Declarer(config::Config& cfg) : cfg_(cfg) {}

  // REQUIRES: *var outlives the registry; name is declared once.
  template <class T>
  Declarer& operator()(T* var, std::string_view name, std::string_view usage, Visibility visibility = kPublic) {
    cfg_.Add(var, name, usage);
    return hide(name, visibility);
  }

  // The same for a number or duration that no source may set below `minimum`.
  template <class T, class M>
  Declarer& operator()(T* var, std::string_view name, std::string_view usage, config::AtLeast<M> minimum,
                       Visibility visibility = kPublic) {
    cfg_.Add(var, name, usage, minimum);
    return hide(name, visibility);
  }

  // The same for a value object the registry keeps.
  Declarer& operator()(std::unique_ptr<config::Value> value, std::string_view name, std::string_view usage,
                       Visibility visibility = kPublic) {
    cfg_.Add(std::move(value), name, usage);
    return hide(name, visibility);
  }

 private:
  Declarer& hide(std::string_view name, Visibility visibility) {
    if (visibility == kHidden) cfg_.Hide({name});
    return *this;
  }

  config::Config& cfg_;
};

}  // namespace options
