// set remembers, in fixed memory, which 64-bit keys were stored, by a 32-bit fingerprint of each
// key in its 7 cells.
//
//   ASSIGN_OR_RETURN(auto explainable, sketch::set::NewSketch(7500));
//   if (explainable.Lookup(queryId) == sketch::kDefinitelySeen) ...;
//   explainable.Update(queryId);
//
// Thread contract: safe for concurrent use; each Update and Lookup holds the sketch's mutex.
#pragma once

#include <atomic>
#include <cstdint>

#include "zarn-core/base/mutex.h"
#include "zarn-core/base/result.h"
#include "zarn-core/stats/sketch/rows.h"

namespace sketch::set {

// Fingerprint is the key's low 32 bits, or, when those are 0, its high 32 bits for keys above
// 0xffffffff and 0x89a50209 for the key 0: never 0, which marks an empty cell.
uint32_t Fingerprint(uint64_t key);

class Sketch {
 public:
  // Moving is for handing a new sketch to its owner, before any task uses it.
  Sketch(Sketch&& other) noexcept : rows_(take(other)), usedLower_(other.UsedLower()), usedUpper_(other.UsedUpper()) {}
  Sketch& operator=(Sketch&&) = delete;

  // Update stores the key's fingerprint in its 7 cells and returns its status as it was before.
  Status Update(uint64_t key) EXCLUDES(mu_);

  // Lookup is the key's status: never seen when a cell is empty, definitely seen when a cell
  // carries its fingerprint, perhaps seen otherwise.
  Status Lookup(uint64_t key) const EXCLUDES(mu_);

  // Capacity is the number of keys the first row was sized for: (P_0 × 7 + 9) / 10.
  uint64_t Capacity() const { return (uint64_t{moduli_[0]} * 7 + 9) / 10; }

  // UsedLower counts the updates of never-seen keys; UsedUpper those of keys not definitely
  // seen.
  uint64_t UsedLower() const { return usedLower_.load(std::memory_order_relaxed); }
  uint64_t UsedUpper() const { return usedUpper_.load(std::memory_order_relaxed); }

 private:
  friend base::Result<Sketch> NewSketch(uint64_t capacity);
  explicit Sketch(Rows<uint32_t> rows) : rows_(std::move(rows)) {}

  Status lookup(uint64_t key) const REQUIRES(mu_);
  static Rows<uint32_t> take(Sketch& other) EXCLUDES(other.mu_) {
    base::MutexLock lock(other.mu_);
    return std::move(other.rows_);
  }

  mutable base::Mutex mu_;
  Rows<uint32_t> rows_ GUARDED_BY(mu_);
  const Moduli moduli_ = rows_.Sizes();
  std::atomic<uint64_t> usedLower_ = 0;
  std::atomic<uint64_t> usedUpper_ = 0;
};

// NewSketch sizes a sketch for about `capacity` keys; the error of sketch::GetPrimesFrom when it
// is too large.
base::Result<Sketch> NewSketch(uint64_t capacity);

}  // namespace sketch::set
