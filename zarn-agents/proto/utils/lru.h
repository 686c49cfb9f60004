// Lru is a set of at most `capacity` keys that forgets the least recently used key to make room
// for a new one. Its list slots grow with the most keys it has held, up to the capacity, and stay.
//
//   utils::U64Lru seen(20000);
//   if (!seen.Touch(id)) {                         // not known: remember it
//     auto [evicted, status] = seen.Push(id);      // status kAddedEvicting: `evicted` forgotten
//   }
//
// Thread-compatible: one owner, or the owner's lock around every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zarn-agents/proto/utils/dllist.h"

namespace utils {

// PushStatus says what Push did.
enum class PushStatus : uint8_t {
  kAdded = 0,          // the key is new and there was room
  kPresent = 1,        // the key was known; it is now the most recent
  kAddedEvicting = 2,  // the key is new; the least recently used key was evicted for it
};

template <class K>
class Lru {
 public:
  struct Pushed {
    std::optional<K> evicted;  // set with kAddedEvicting
    PushStatus status;
  };

  // REQUIRES: 0 < capacity < DlList<K>::kFree (std::invalid_argument otherwise).
  explicit Lru(uint32_t capacity) : list_(capacity) {}

  uint32_t Len() const { return list_.Len(); }
  uint32_t Capacity() const { return list_.Capacity(); }

  // Push makes `key` the most recent key, adding it when absent.
  Pushed Push(const K& key) {
    if (auto it = index_.find(key); it != index_.end()) {
      (void)list_.MoveToBack(it->second);  // cannot fail: indexed slots are in the list
      return {std::nullopt, PushStatus::kPresent};
    }
    auto [slot, evicted] = list_.ForceBack(key);
    const PushStatus status = evicted ? PushStatus::kAddedEvicting : PushStatus::kAdded;
    if (evicted) index_.erase(*evicted);  // first, so the index never holds more than the capacity
    index_.emplace(key, slot);
    return {std::move(evicted), status};
  }

  // Touch makes `key` the most recent key when it is known, and tells whether it was.
  bool Touch(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    (void)list_.MoveToBack(it->second);  // cannot fail: indexed slots are in the list
    return true;
  }

  bool Contains(const K& key) const { return index_.contains(key); }

  // Evict forgets `key` and tells whether it was known.
  bool Evict(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    (void)list_.Remove(it->second);  // cannot fail: indexed slots are in the list
    index_.erase(it);
    return true;
  }

  // Keys lists the keys from the least to the most recently used.
  std::vector<K> Keys() const { return list_.Values(); }

 private:
  DlList<K> list_;
  std::unordered_map<K, uint32_t> index_;  // key to its slot in list_
};

using U64Lru = Lru<uint64_t>;
using StringLru = Lru<std::string>;

}  // namespace utils
