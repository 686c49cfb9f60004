/*
 * Stores a non-zero 32-bit fingerprint in a key's cell of every row and derives its status from
 * those cells, holding one mutex over each whole lookup or update.
 */
#include "zarn-core/stats/sketch/set.h"

namespace sketch::set {

uint32_t Fingerprint(uint64_t key) {
  // Different keys can share a fingerprint: 5 and 0x5'00000000 both give 5.
  if (const auto low = static_cast<uint32_t>(key); low != 0) return low;
  if (key > 0xffffffff) return static_cast<uint32_t>(key >> 32);
  return 0x89a50209;
}

Status Sketch::Lookup(uint64_t key) const {
  base::MutexLock lock(mu_);
  return lookup(key);
}

// Takes no lock itself, so Update can read and then write under a single hold.
Status Sketch::lookup(uint64_t key) const {
  const uint32_t fingerprint = Fingerprint(key);
  for (int i = 0; i < kRows; i++) {
    const uint32_t cell = rows_.Get(i, key);
    if (cell == 0) return kNeverSeen;
    if (cell == fingerprint) {
      for (int j = i + 1; j < kRows; j++) {
        if (rows_.Get(j, key) == 0) return kNeverSeen;
      }
      return kDefinitelySeen;
    }
  }
  return kPerhapsSeen;
}

Status Sketch::Update(uint64_t key) {
  base::MutexLock lock(mu_);
  const Status before = lookup(key);
  const uint32_t fingerprint = Fingerprint(key);
  for (int i = 0; i < kRows; i++) rows_.Put(i, key, fingerprint);
  // The mutex already serializes these increments; they are atomic because UsedLower and UsedUpper
  // read without it.
  if (before == kNeverSeen) usedLower_.fetch_add(1, std::memory_order_relaxed);
  if (before != kDefinitelySeen) usedUpper_.fetch_add(1, std::memory_order_relaxed);
  return before;
}

base::Result<Sketch> NewSketch(uint64_t capacity) {
  ASSIGN_OR_RETURN(auto rows, Rows<uint32_t>::ForCapacity(capacity));
  return Sketch(std::move(rows));
}

}  // namespace sketch::set
