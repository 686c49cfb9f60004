// DlList is a doubly linked list of at most `capacity` values kept in arrays that grow with it up
// to the capacity: a slot holds a value and the u32 indexes of its neighbours, the list is
// circular, and free slots wait on a stack. A slot's index stays its own while the value is in
// the list, so an owner can keep indexes in a map of its own (see Lru in lru.h).
//
//   utils::U64DlList list(3);
//   uint32_t a = *list.PushBack(1);        // 1
//   (void)list.PushBack(2);                // 1 2
//   list.MoveToBack(a);                    // 2 1
//   auto [slot, removed] = list.ForceBack(3);   // 2 1 3, nothing removed
//   std::tie(slot, removed) = list.ForceBack(4); // 1 3 4, removed == 2
//
// Thread-compatible: one owner, or the owner's lock around every call.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "zarn-core/base/result.h"

namespace utils {

template <class T>
class DlList {
 public:
  // The next index of a free slot.
  static constexpr uint32_t kFree = 0xffffffff;

  // REQUIRES: 0 < capacity < kFree (std::invalid_argument otherwise). Slots are allocated as
  // the list first grows to each length, in index order; once it has been full, nothing more is
  // allocated beyond what a T itself needs.
  explicit DlList(uint32_t capacity) : capacity_(capacity) {
    if (capacity == 0 || capacity == kFree) throw std::invalid_argument("DlList capacity out of range");
  }

  uint32_t Len() const { return length_; }
  uint32_t Capacity() const { return capacity_; }
  bool Full() const { return length_ == capacity_; }

  // Front is the slot of the oldest value. REQUIRES: Len() > 0.
  uint32_t Front() const { return firstIdx_; }

  // Value is the value in slot `idx`. REQUIRES: the slot is in the list.
  const T& Value(uint32_t idx) const { return slots_[idx].val; }

  // PushBack stores `val` as the newest value and returns its slot, or nothing when full.
  std::optional<uint32_t> PushBack(T val) {
    if (Full()) return std::nullopt;
    uint32_t idx = static_cast<uint32_t>(slots_.size());
    if (free_.empty()) {
      slots_.emplace_back();
    } else {
      idx = free_.back();
      free_.pop_back();
    }
    Slot& s = slots_[idx];
    s.val = std::move(val);
    if (length_ == 0) {
      s.prev = s.next = idx;
      firstIdx_ = idx;
    } else {
      link(idx);
    }
    ++length_;
    return idx;
  }

  // ForceBack is PushBack that makes room first: when the list is full its oldest value is
  // removed and returned with the new value's slot.
  std::pair<uint32_t, std::optional<T>> ForceBack(T val) {
    std::optional<T> removed;
    if (Full()) removed = *Remove(firstIdx_);
    return {*PushBack(std::move(val)), std::move(removed)};
  }

  // MoveToBack makes the value in slot `idx` the newest. Fails with "MoveToBack and item not
  // present" when the slot is free.
  base::Status MoveToBack(uint32_t idx) {
    if (!inUse(idx)) return base::Err("MoveToBack and item not present");
    if (idx == firstIdx_) {
      // The list is a circle whose newest value precedes the front: advancing the front is enough.
      firstIdx_ = slots_[idx].next;
    } else if (slots_[firstIdx_].prev != idx) {
      unlink(idx);
      link(idx);
    }
    return {};
  }

  // Remove takes the value out of slot `idx` and frees the slot. Fails with "Remove and item not
  // present" when the slot is free.
  base::Result<T> Remove(uint32_t idx) {
    if (!inUse(idx)) return base::Err("Remove and item not present");
    if (idx == firstIdx_) firstIdx_ = slots_[idx].next;
    unlink(idx);
    Slot& s = slots_[idx];
    s.next = kFree;
    free_.push_back(idx);
    --length_;
    return std::exchange(s.val, T{});
  }

  // Values lists the values from the oldest to the newest.
  std::vector<T> Values() const {
    std::vector<T> out;
    out.reserve(length_);
    for (uint32_t i = 0, idx = firstIdx_; i < length_; ++i, idx = slots_[idx].next) out.push_back(slots_[idx].val);
    return out;
  }

 private:
  struct Slot {
    T val{};
    uint32_t prev = 0;
    uint32_t next = kFree;
  };

  bool inUse(uint32_t idx) const { return idx < slots_.size() && slots_[idx].next != kFree; }

  // link puts slot idx just before the front, the newest place. REQUIRES: the list is not empty.
  void link(uint32_t idx) {
    Slot& s = slots_[idx];
    Slot& first = slots_[firstIdx_];
    s.prev = first.prev;
    s.next = firstIdx_;
    slots_[first.prev].next = idx;
    first.prev = idx;
  }

  void unlink(uint32_t idx) {
    Slot& s = slots_[idx];
    slots_[s.prev].next = s.next;
    slots_[s.next].prev = s.prev;
  }

  // Constant after construction.
  const uint32_t capacity_;

  std::vector<Slot> slots_;     // at most capacity_ slots, added in index order as needed
  std::vector<uint32_t> free_;  // slots left by removed values; the top is taken next
  uint32_t firstIdx_ = 0;       // the oldest value's slot, when length_ > 0
  uint32_t length_ = 0;
};

using U64DlList = DlList<uint64_t>;
using StringDlList = DlList<std::string>;

}  // namespace utils
