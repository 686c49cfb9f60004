// Declarer writes an option set as a table: one call per option, in declaration order, with its
// variable, name, usage text and visibility.
//
//   options::Declarer declare(cfg);
//   declare
//       (&v.log_dir, "log-dir", "Directory of the log")
//       (&v.deprecated.flag, "old-switch", options::kDeprecated, options::kHidden);
#pragma once

#include <string_view>

#include "zarn-config/config.h"

namespace options {

// The usage text of options that are accepted and ignored.
inline constexpr std::string_view kDeprecated = "DEPRECATED";

enum Visibility { kPublic, kHidden };

class Declarer {
 public:
  explicit Declarer(config::Config& cfg) : cfg_(cfg) {}

  // REQUIRES: *var outlives the registry; name is declared once.
  template <class T>
  Declarer& operator()(T* var, std::string_view name, std::string_view usage,
                       Visibility visibility = kPublic) {
    cfg_.Add(var, name, usage);
    if (visibility == kHidden) cfg_.Hide({name});
    return *this;
  }

 private:
  config::Config& cfg_;
};

}  // namespace options
