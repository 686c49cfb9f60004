// lastseen32 remembers, in fixed memory, the last time (a u32 Unix second) each 64-bit key was
// stored. A key shares each of its 7 cells with other keys, so an answer may be later than the
// key's own last time (never earlier), and a key never stored may look seen.
//
//   ASSIGN_OR_RETURN(auto seen, sketch::lastseen32::NewSketch(2000));
//   if (now - seen.Lookup(key) < 3600) return;   // failed within the hour
//   seen.Update(key, now);
#pragma once

#include <cstdint>
#include <string>

#include "zarn-core/base/result.h"
#include "zarn-core/stats/sketch/rows.h"

namespace sketch::lastseen32 {

// Sketch: each cell holds the time a key was last stored there, 0 for empty. Thread-compatible.
class Sketch {
 public:
  // Update stores t in the key's 7 cells and reports whether all of them were non-empty before.
  bool Update(uint64_t key, uint32_t t);

  // Lookup is the earliest time in the key's cells: 0 when one of them is empty.
  uint32_t Lookup(uint64_t key) const;

  // LookupAndUpdate returns Lookup(key) as it was, then stores t.
  uint32_t LookupAndUpdate(uint64_t key, uint32_t t);

  // Reset empties every cell.
  void Reset() { rows_.Clear(); }

  // Capacity is the sum of the row sizes / 10.
  uint64_t Capacity() const { return rows_.CellCount() / 10; }

  // CountDistinct estimates how many keys were stored after `since`: for each time later than
  // `since`, the largest number of cells holding it in any one row, summed over the times.
  uint64_t CountDistinct(uint32_t since) const;

  // String lists each row as "Modulus <size>: [<cells>]", one row per line.
  std::string String() const;

 private:
  friend base::Result<Sketch> NewSketch(uint64_t capacity);
  explicit Sketch(Rows<uint32_t> rows) : rows_(std::move(rows)) {}

  Rows<uint32_t> rows_;
};

// NewSketch sizes a sketch for about `capacity` keys; the error of sketch::GetPrimesFrom when it
// is too large.
base::Result<Sketch> NewSketch(uint64_t capacity);

}  // namespace sketch::lastseen32
