/*
 * Every store overwrites one cell per row, so while times rise, the smallest of a key's cells is
 * the closest to its own last time. Zero marks an empty cell, so storing time 0 makes a key look
 * unseen. Keys are not kept, so counting has to scan whole rows.
 */
#include "zarn-core/stats/sketch/lastseen32.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace sketch::lastseen32 {

bool Sketch::Update(uint64_t key, uint32_t t) {
  bool allSet = true;
  for (int i = 0; i < kRows; i++) {
    // Read before Put overwrites the cell; after one empty cell the reads stop but the writes go
    // on.
    allSet = allSet && rows_.Get(i, key) != 0;
    rows_.Put(i, key, t);
  }
  return allSet;
}

uint32_t Sketch::Lookup(uint64_t key) const {
  uint32_t earliest = rows_.Get(0, key);
  for (int i = 1; i < kRows && earliest != 0; i++) earliest = std::min(earliest, rows_.Get(i, key));
  return earliest;
}

uint32_t Sketch::LookupAndUpdate(uint64_t key, uint32_t t) {
  uint32_t earliest = Lookup(key);
  for (int i = 0; i < kRows; i++) rows_.Put(i, key, t);
  return earliest;
}

uint64_t Sketch::CountDistinct(uint32_t since) const {
  std::unordered_map<uint32_t, uint64_t> most;  // time → largest count in one row
  std::unordered_map<uint32_t, uint64_t> inRow;
  for (int i = 0; i < kRows; i++) {
    inRow.clear();
    for (uint32_t index = 0; index < rows_.Sizes()[i]; index++) {
      if (const uint32_t t = rows_.CellAt(i, index); t > since) inRow[t]++;
    }
    // Keys colliding in a row hide each other, so the fullest row counts: 2, then 3 cells holding
    // t give 3.
    for (auto [t, n] : inRow) most[t] = std::max(most[t], n);
  }
  uint64_t sum = 0;
  for (auto [t, n] : most) sum += n;
  return sum;
}

std::string Sketch::String() const {
  std::string out;
  for (int i = 0; i < kRows; i++) {
    std::vector<uint32_t> cells(rows_.Sizes()[i]);
    for (uint32_t index = 0; index < cells.size(); index++) cells[index] = rows_.CellAt(i, index);
    fmt::format_to(std::back_inserter(out), "Modulus {}: [{}]\n", rows_.Sizes()[i], fmt::join(cells, " "));
  }
  return out;
}

base::Result<Sketch> NewSketch(uint64_t capacity) {
  ASSIGN_OR_RETURN(auto rows, Rows<uint32_t>::ForCapacity(capacity));
  return Sketch(std::move(rows));
}

}  // namespace sketch::lastseen32
