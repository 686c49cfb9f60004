// The storage shared by every sketch: 7 rows of cells, row i holding P_i cells, where P_0 < ... <
// P_6 are the 7 smallest primes at or above ceil(capacity × 10 / 7). A key k uses cell k mod P_i
// in row i, so two keys collide in all rows only when they agree modulo every P_i.
//
//   ASSIGN_OR_RETURN(auto rows, sketch::Rows<uint32_t>::ForCapacity(5000));
//   for (int i = 0; i < sketch::kRows; i++) rows.At(i, key) = t;
//
// The cells are reserved once, at creation, as zero pages the system provides only when a cell on
// them is first written: a sketch sized for a million keys costs the memory of the keys it holds.
// Nothing is allocated afterwards.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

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
  explicit ZeroPages(size_t bytes);
  ZeroPages(ZeroPages&& other) noexcept;
  ZeroPages& operator=(ZeroPages&& other) noexcept;
  ~ZeroPages();

  void* Data() const { return data_; }

  // Zero makes every byte 0 again and gives the written pages back (a fresh mapping).
  void Zero();

 private:
  void* data_;
  size_t bytes_;
};

// Rows holds the cells of one sketch, all rows in one block of ZeroPages. Thread-compatible;
// std::atomic_ref on the cells makes single-cell reads and writes safe between tasks.
template <class Cell>
class Rows {
  static_assert(std::is_integral_v<Cell>, "a cell is a plain integer, 0 when empty");

 public:
  // ForCapacity sizes the rows for about `capacity` keys (see the top of this file).
  static base::Result<Rows> ForCapacity(uint64_t capacity) {
    // Clamped first so that the product cannot wrap: any capacity from kMaxPrime on is refused.
    const uint64_t c = std::min<uint64_t>(capacity, kMaxPrime);
    ASSIGN_OR_RETURN(Moduli moduli, GetPrimesFrom((c * 10 + 6) / 7));
    return Rows(moduli);
  }

  const Moduli& Sizes() const { return moduli_; }

  // At is the cell of `key` in row `row`. REQUIRES: 0 <= row < kRows.
  Cell& At(int row, uint64_t key) { return cells()[offsets_[row] + key % moduli_[row]]; }
  const Cell& At(int row, uint64_t key) const { return cells()[offsets_[row] + key % moduli_[row]]; }

  // Row is every cell of row `row`, in index order.
  std::span<const Cell> Row(int row) const { return {cells() + offsets_[row], moduli_[row]}; }

  // CellCount is the sum of the row sizes.
  size_t CellCount() const { return count_; }

  // Clear empties every cell.
  void Clear() { pages_.Zero(); }

 private:
  explicit Rows(const Moduli& moduli)
      : moduli_(moduli),
        offsets_(offsetsOf(moduli)),
        count_(offsets_.back() + moduli.back()),
        pages_(count_ * sizeof(Cell)) {}

  static std::array<size_t, kRows> offsetsOf(const Moduli& moduli) {
    std::array<size_t, kRows> offsets{};
    for (int i = 1; i < kRows; i++) offsets[i] = offsets[i - 1] + moduli[i - 1];
    return offsets;
  }
  Cell* cells() const { return static_cast<Cell*>(pages_.Data()); }

  Moduli moduli_;
  std::array<size_t, kRows> offsets_;
  size_t count_;
  ZeroPages pages_;
};

}  // namespace sketch
