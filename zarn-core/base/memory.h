// Giving memory back once the records that held it are gone.
//
//   const size_t freed = std::erase_if(byDigest, expired);
//   base::ShrinkIfSparse(byDigest);
//   if (freed >= base::kManyFreed) base::ReleaseFreedHeap();
#pragma once

#include <malloc.h>

#include <cstddef>

namespace base {

// ShrinkIfSparse rehashes a hash map (standard or absl) down to what its size needs once fewer
// than a quarter of its buckets are in use, so that a table grown for a peak does not stay that
// large after its records went. Node maps keep their elements where they are. True when it shrank.
template <class Map>
bool ShrinkIfSparse(Map& map) {
  constexpr size_t kKeptBuckets = 64;  // small tables stay as they are
  if (map.bucket_count() <= kKeptBuckets || map.size() * 4 >= map.bucket_count()) return false;
  map.rehash(0);
  return true;
}

// kManyFreed is how many records freed at once make ReleaseFreedHeap worth its call.
inline constexpr size_t kManyFreed = 1000;

// ReleaseFreedHeap hands the heap pages left free by freed memory back to the system: the
// allocator keeps them otherwise, amid the heap, for good.
inline void ReleaseFreedHeap() { malloc_trim(0); }

// ReleaseProgramCode unmaps the resident pages of the program's own machine code (its
// executable segment, nothing else: data, relocations and libraries stay as they are), so that
// code run once at start-up stops counting in the resident set. Code that runs afterwards
// faults back in from the page cache, a minor fault per page (the kernel maps the neighbouring
// pages of the same file with it). The pages are clean copies of the file: nothing is lost.
// Returns the bytes given back; 0 where the segment is not found.
size_t ReleaseProgramCode();

}  // namespace base
