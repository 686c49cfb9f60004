// setbyte is a set sketch of byte strings, each keyed by its CRC-64 (base::Crc64).
//
//   ASSIGN_OR_RETURN(auto sent, sketch::setbyte::NewSketch(maxTagSlots));
//   if (sent.Update("42:app:checkout") == sketch::kDefinitelySeen) return;   // sent before
#pragma once

#include <string_view>

#include "zarn-core/base/crc64.h"
#include "zarn-core/base/result.h"
#include "zarn-core/stats/sketch/set.h"

namespace sketch::setbyte {

// Sketch has the thread contract of set::Sketch.
class Sketch {
 public:
  // Update and Lookup are those of set::Sketch for the key Crc64(bytes).
  Status Update(std::string_view bytes) { return set_.Update(base::Crc64(bytes)); }
  Status Lookup(std::string_view bytes) const { return set_.Lookup(base::Crc64(bytes)); }

  const set::Sketch& Set() const { return set_; }

 private:
  friend base::Result<Sketch> NewSketch(uint64_t capacity);
  explicit Sketch(set::Sketch set) : set_(std::move(set)) {}

  set::Sketch set_;
};

// NewSketch sizes a sketch for about `capacity` strings; see set::NewSketch.
inline base::Result<Sketch> NewSketch(uint64_t capacity) {
  ASSIGN_OR_RETURN(auto set, set::NewSketch(capacity));
  return Sketch(std::move(set));
}

}  // namespace sketch::setbyte
