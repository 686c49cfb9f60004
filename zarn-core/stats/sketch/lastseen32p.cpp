/*
 * Packs a key's time and low 32 bits into one word for all its cells, and looks up before writing
 * so that the answer and counters describe the earlier state.
 */
#include "zarn-core/stats/sketch/lastseen32p.h"

#include <algorithm>
#include <limits>

namespace sketch::lastseen32p {

Seen Sketch::Lookup(uint64_t key) const {
  const uint32_t fingerprint = static_cast<uint32_t>(key);
  uint32_t earliest = std::numeric_limits<uint32_t>::max();
  for (int i = 0; i < kRows; i++) {
    const uint64_t cell = rows_.Get(i, key);
    if (cell == 0) return {};
    const uint32_t time = static_cast<uint32_t>(cell >> 32);
    if (static_cast<uint32_t>(cell) == fingerprint) {
      // Stored keys fill all their cells, so a later empty one means another key left this match.
      for (int j = i + 1; j < kRows; j++) {
        if (rows_.Get(j, key) == 0) return {};
      }
      return {time, kDefinitelySeen};
    }
    // Overwrites never carry an earlier time, so the minimum bounds this key's last store most
    // tightly.
    earliest = std::min(earliest, time);
  }
  return {earliest, kPerhapsSeen};
}

Seen Sketch::LookupAndUpdate(uint64_t key, uint32_t t) {
  const Seen seen = Lookup(key);
  const uint64_t cell = uint64_t{monotonic(t)} << 32 | static_cast<uint32_t>(key);
  for (int i = 0; i < kRows; i++) rows_.Put(i, key, cell);
  if (seen.status == kNeverSeen) usedLower_++;
  if (seen.status != kDefinitelySeen) usedUpper_++;
  return seen;
}

uint32_t Sketch::monotonic(uint32_t t) {
  // Without the 1, key 0 at time 0 would pack to an empty cell.
  lastValue_ = std::max({lastValue_, t, 1u});
  return lastValue_;
}

base::Result<Sketch> NewSketch(uint64_t capacity) {
  ASSIGN_OR_RETURN(auto rows, Rows<uint64_t>::ForCapacity(capacity));
  return Sketch(std::move(rows));
}

}  // namespace sketch::lastseen32p
