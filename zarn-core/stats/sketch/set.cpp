#include "zarn-core/stats/sketch/set.h"

namespace sketch::set {
namespace {

// load reads a cell another task may be writing. The cells live in writable pages, so the
// reference may drop its const.
uint32_t load(const uint32_t& cell) {
  return std::atomic_ref<uint32_t>(const_cast<uint32_t&>(cell)).load(std::memory_order_relaxed);
}

}  // namespace

uint32_t Fingerprint(uint64_t key) {
  if (const auto low = static_cast<uint32_t>(key); low != 0) return low;
  if (key > 0xffffffff) return static_cast<uint32_t>(key >> 32);
  return 0x89a50209;
}

Status Sketch::Lookup(uint64_t key) const {
  const uint32_t fingerprint = Fingerprint(key);
  for (int i = 0; i < kRows; i++) {
    const uint32_t cell = load(rows_.At(i, key));
    if (cell == 0) return kNeverSeen;
    if (cell == fingerprint) {
      for (int j = i + 1; j < kRows; j++) {
        if (load(rows_.At(j, key)) == 0) return kNeverSeen;
      }
      return kDefinitelySeen;
    }
  }
  return kPerhapsSeen;
}

Status Sketch::Update(uint64_t key) {
  const Status before = Lookup(key);
  const uint32_t fingerprint = Fingerprint(key);
  for (int i = 0; i < kRows; i++) {
    std::atomic_ref<uint32_t>(rows_.At(i, key)).store(fingerprint, std::memory_order_relaxed);
  }
  if (before == kNeverSeen) usedLower_.fetch_add(1, std::memory_order_relaxed);
  if (before != kDefinitelySeen) usedUpper_.fetch_add(1, std::memory_order_relaxed);
  return before;
}

base::Result<Sketch> NewSketch(uint64_t capacity) {
  ASSIGN_OR_RETURN(auto rows, Rows<uint32_t>::ForCapacity(capacity));
  return Sketch(std::move(rows));
}

}  // namespace sketch::set
