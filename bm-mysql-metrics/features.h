// The agent's features as the service shows them: each with a name, a description and the
// state it starts in, which follows from the options and the query-metrics method. The feature
// registry reports them; this table only says what there is and how each starts.
//
//   for (const mysqlagent::FeatureRow& f : mysqlagent::Features(mysql, shared, derived, method)) {
//     std::shared_ptr<features::Feature> feature = features::Register(...);
//     feature->SetState(f.initial);
//   }
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bm-mysql-metrics/options.h"
#include "zarn-agents/features/features.h"
#include "zarn-agents/options/processing.h"

namespace mysqlagent {

struct FeatureRow {
  std::string_view name;
  std::string_view description;
  features::ServiceState initial;
  std::vector<std::pair<std::string_view, std::string_view>> attributes;  // in report order
  // Ok is shown as Initializing until the run-time sample-text switch says otherwise.
  bool okAsInitializing = false;

  friend bool operator==(const FeatureRow&, const FeatureRow&) = default;
};

// Features lists the features in registration order.
std::vector<FeatureRow> Features(const Options& mysql, const options::Values& shared, const options::Derived& derived,
                                 int method);

}  // namespace mysqlagent
