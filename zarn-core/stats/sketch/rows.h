// The storage shared by every sketch: 7 rows of cells, row i holding P_i cells, where P_0 < ... <
// P_6 are the 7 smallest primes at or above ceil(capacity × 10 / 7). A key k uses cell k mod P_i
// in row i, so two keys collide in all rows only when they agree modulo every P_i.
//
//   ASSIGN_OR_RETURN(auto rows, sketch::Rows<uint32_t>::ForCapacity(5000));
//   for (int i = 0; i < sketch::kRows; i++) rows.Put(i, key, t);
//
// A sketch sized for a million keys costs the memory of the cells it holds, up to the full rows
// (see Rows).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

#include "zarn-core/base/result.h"

namespace sketch {

inline constexpr int kRows = 7;

// kMaxPrime: row sizes stop here; a capacity that needs a larger prime is refused.
inline constexpr uint32_t kMaxPrime = 1'498'111;

using Moduli = std::array<uint32_t, kRows>;

// Status is what a membership sketch knows of a key. kNeverSeen: one of its cells is empty, so
// it was never stored. kDefinitelySeen: a cell carries its fingerprint and none is empty; a
// different key with the same fingerprint and cells could still give this. kPerhapsSeen: every
// cell is taken, by other keys as far as the fingerprints tell.
enum Status : uint8_t { kNeverSeen = 0, kPerhapsSeen = 1, kDefinitelySeen = 2 };

// GetPrimesFrom returns the 7 smallest primes >= start (2 is the first when start <= 2), or the
// error "NewSketch unsupported size" when one of them would exceed kMaxPrime.
base::Result<Moduli> GetPrimesFrom(uint64_t start);

// ZeroPages is a block of zero bytes whose pages take memory only once written (an anonymous
// mapping). Move-only; throws std::bad_alloc when the block cannot be mapped.
class ZeroPages {
 public:
  ZeroPages() = default;  // no block
  explicit ZeroPages(size_t bytes);
  ZeroPages(ZeroPages&& other) noexcept;
  ZeroPages& operator=(ZeroPages&& other) noexcept;
  ~ZeroPages();

  void* Data() const { return data_; }

 private:
  void* data_ = nullptr;
  size_t bytes_ = 0;
};

// Rows holds the cells of one sketch. Its memory follows the cells in use: while few are, only
// they are kept, in a small open-addressing table; once that table would take an eighth of the
// full rows, every cell moves into one block of ZeroPages. The cells, and so every answer, are
// the same either way. Thread-compatible.
template <class Cell>
class Rows {
  static_assert(std::is_unsigned_v<Cell>, "a cell is a plain unsigned integer, 0 when empty");

 public:
  // ForCapacity sizes the rows for about `capacity` keys (see the top of this file).
  static base::Result<Rows> ForCapacity(uint64_t capacity) {
    // Clamped first so that the product cannot wrap: any capacity from kMaxPrime on is refused.
    const uint64_t c = std::min<uint64_t>(capacity, kMaxPrime);
    ASSIGN_OR_RETURN(Moduli moduli, GetPrimesFrom((c * 10 + 6) / 7));
    return Rows(moduli);
  }

  const Moduli& Sizes() const { return moduli_; }

  // Get is the cell of `key` in row `row`; Put stores `value` there. REQUIRES: 0 <= row < kRows.
  Cell Get(int row, uint64_t key) const { return cell(offsets_[row] + key % moduli_[row]); }
  void Put(int row, uint64_t key, Cell value) { put(offsets_[row] + key % moduli_[row], value); }

  // CellAt is cell `index` of row `row`. REQUIRES: index < Sizes()[row].
  Cell CellAt(int row, uint32_t index) const { return cell(offsets_[row] + index); }

  // CellCount is the sum of the row sizes.
  size_t CellCount() const { return count_; }

  // Clear empties every cell and gives their memory back.
  void Clear() {
    dense_ = ZeroPages();
    sparse_.assign(kFirstSlots, Slot{});
    used_ = 0;
  }

 private:
  // Slot is one cell kept in the table: its index + 1 (0 for a free slot) and its value.
  struct Slot {
    uint32_t index = 0;
    Cell value = 0;
  };
  static constexpr size_t kFirstSlots = 16;

  explicit Rows(const Moduli& moduli)
      : moduli_(moduli), offsets_(offsetsOf(moduli)), count_(offsets_.back() + moduli.back()), sparse_(kFirstSlots) {}

  static std::array<uint32_t, kRows> offsetsOf(const Moduli& moduli) {
    std::array<uint32_t, kRows> offsets{};
    for (int i = 1; i < kRows; i++) offsets[i] = offsets[i - 1] + moduli[i - 1];
    return offsets;
  }

  const Cell* denseCells() const { return static_cast<const Cell*>(dense_.Data()); }

  // home is the first slot to probe for cell `i` in a table of `slots` (a power of two).
  static size_t home(uint32_t i, size_t slots) { return (uint64_t{i} * 0x9e3779b97f4a7c15) >> 32 & (slots - 1); }

  // find is the slot of cell `i`, or the free slot where it would go.
  size_t find(uint32_t i) const {
    const size_t mask = sparse_.size() - 1;
    size_t s = home(i, sparse_.size());
    while (sparse_[s].index != 0 && sparse_[s].index != i + 1) s = (s + 1) & mask;
    return s;
  }

  // cell and put take the full rows inline; the table, for sketches that hold few keys, is out
  // of line, so that the hot sketches keep the speed of a plain array.
  Cell cell(uint32_t i) const {
    if (dense_.Data() != nullptr) [[likely]] {
      return denseCells()[i];
    }
    return sparseCell(i);
  }

  void put(uint32_t i, Cell value) {
    if (dense_.Data() != nullptr) [[likely]] {
      static_cast<Cell*>(dense_.Data())[i] = value;
      return;
    }
    sparsePut(i, value);
  }

  [[gnu::noinline]] Cell sparseCell(uint32_t i) const { return sparse_[find(i)].value; }

  [[gnu::noinline]] void sparsePut(uint32_t i, Cell value) {
    Slot& slot = sparse_[find(i)];
    if (slot.index == 0 && value == 0) return;  // an empty cell stays empty
    slot.value = value;
    if (slot.index != 0) return;
    slot.index = i + 1;
    if (++used_ * 2 > sparse_.size()) grow();
  }

  // grow doubles the table, or moves every cell into the full rows when the doubled table
  // would take more than an eighth of their memory.
  void grow() {
    const size_t slots = sparse_.size() * 2;
    if (slots * sizeof(Slot) > size_t{count_} * sizeof(Cell) / 8) {
      dense_ = ZeroPages(size_t{count_} * sizeof(Cell));
      auto* cells = static_cast<Cell*>(dense_.Data());
      for (const Slot& slot : sparse_) {
        if (slot.index != 0) cells[slot.index - 1] = slot.value;
      }
      sparse_ = {};
      return;
    }
    std::vector<Slot> old(slots);
    old.swap(sparse_);
    for (const Slot& slot : old) {
      if (slot.index != 0) sparse_[find(slot.index - 1)] = slot;
    }
  }

  Moduli moduli_;
  std::array<uint32_t, kRows> offsets_;
  uint32_t count_;
  std::vector<Slot> sparse_;  // while dense_ is not mapped
  size_t used_ = 0;
  ZeroPages dense_;
};

}  // namespace sketch
