// The agent's features as the service shows them: each with a name, a description and the
// state it starts in, which follows from the options and the query-metrics method. The feature
// registry reports them; this table only says what there is and how each starts.
//
//   for (const mysqlagent::FeatureRow& f : mysqlagent::Features(mysql, shared, derived, method))
//     registry.Register(f.name, f.description, f.initial, f.attributes);
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bm-mysql-metrics/options.h"
#include "zarn-agents/options/processing.h"

namespace mysqlagent {

enum class InitialState { kInitializing, kDisabled, kUnsupported };

// StateText: "Initializing", "Disabled" or "Unsupported", the feature state's own text.
std::string_view StateText(InitialState state);

struct FeatureRow {
  std::string_view name;
  std::string_view description;
  InitialState initial;
  std::vector<std::pair<std::string_view, std::string_view>> attributes;  // in report order

  friend bool operator==(const FeatureRow&, const FeatureRow&) = default;
};

// Features lists the features in registration order.
std::vector<FeatureRow> Features(const Options& mysql, const options::Values& shared,
                                 const options::Derived& derived, int method);

}  // namespace mysqlagent
