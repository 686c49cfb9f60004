/*
 * Feeds each observation to the whole grid and picks the model with the least error among those
 * that cover enough.
 */
#include "zarn-afd/model/optimizer.h"

namespace zarn_afd::model {

void Optimizer::Update(double x) {
  for (const auto& m : models_) m->Update(x);
  ++observed_;
}

base::Result<const Model*> Optimizer::Select() const {
  if (observed_ < kWarmUp) return base::Err("optimizer: warming up");
  const Model* best = nullptr;
  for (const auto& m : models_) {
    // Written as a negation so that a NaN coverage is passed over too.
    if (!(m->Coverage() > coverageThreshold_)) continue;
    if (best == nullptr || m->SquareError() < best->SquareError()) best = m.get();
  }
  if (best == nullptr) return base::Err("optimizer: all models unsuitable");
  return best;
}

}  // namespace zarn_afd::model
