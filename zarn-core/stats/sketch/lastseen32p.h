// lastseen32p remembers, in fixed memory, the last time each 64-bit key was stored together with
// the key's low 32 bits as a fingerprint, so that it can tell a key it has stored (definitely
// seen) from one whose cells other keys took (perhaps seen).
//
//   ASSIGN_OR_RETURN(auto sent, sketch::lastseen32p::NewSketch(15000));
//   auto [t, status] = sent.LookupAndUpdate(id, now);
//   if (status == sketch::kDefinitelySeen && now - t < 15) return;   // sent within 15 s
//
// Stored times never go back: a time below the latest one stored is stored as that one.
#pragma once

#include <cstdint>

#include "zarn-core/base/result.h"
#include "zarn-core/stats/sketch/rows.h"

namespace sketch::lastseen32p {

// Seen is the answer for one key: its status and, unless never seen, a time.
struct Seen {
  uint32_t time = 0;  // definitely seen: the time stored with the key; perhaps: the earliest
  Status status = kNeverSeen;
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Sketch: each cell holds time << 32 | fingerprint, 0 for empty. Thread-compatible.
class Sketch {
 public:
  // Update stores t with the key's fingerprint in its 7 cells and returns the key's status as it
  // was before.
  Status Update(uint64_t key, uint32_t t) { return LookupAndUpdate(key, t).status; }

  // Lookup reads the key's cells in row order (see Seen).
  Seen Lookup(uint64_t key) const;

  // LookupAndUpdate returns Lookup(key) as it was, then stores t as Update does.
  Seen LookupAndUpdate(uint64_t key, uint32_t t);

  // UsedLower counts the updates of never-seen keys; UsedUpper those of keys not definitely
  // seen: bounds on the number of distinct keys stored.
  uint64_t UsedLower() const { return usedLower_; }
  uint64_t UsedUpper() const { return usedUpper_; }

 private:
  friend base::Result<Sketch> NewSketch(uint64_t capacity);
  explicit Sketch(Rows<uint64_t> rows) : rows_(std::move(rows)) {}

  // monotonic is the time to store for t: never below one stored before, never 0.
  uint32_t monotonic(uint32_t t);

  Rows<uint64_t> rows_;
  uint32_t lastValue_ = 0;  // the latest time stored; 0 until the first
  uint64_t usedLower_ = 0;
  uint64_t usedUpper_ = 0;
};

// NewSketch sizes a sketch for about `capacity` keys; the error of sketch::GetPrimesFrom when it
// is too large.
base::Result<Sketch> NewSketch(uint64_t capacity);

}  // namespace sketch::lastseen32p
