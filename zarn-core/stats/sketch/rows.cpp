/*
 * Finds the row sizes by trial division and owns the zero-filled mapping that holds the full rows.
 */
#include "zarn-core/stats/sketch/rows.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace sketch {
namespace {

bool isPrime(uint64_t n) {
  if (n < 2) return false;
  for (uint64_t d = 2; d * d <= n; d++) {
    if (n % d == 0) return false;
  }
  return true;
}

}  // namespace

base::Result<Moduli> GetPrimesFrom(uint64_t start) {
  Moduli primes{};
  uint64_t n = start;
  for (int found = 0; found < kRows; n++) {
    // Checked before the division loop, so a huge start fails at once and each stored prime fits
    // 32 bits.
    if (n > kMaxPrime) return base::Err("NewSketch unsupported size");
    if (isPrime(n)) primes[found++] = static_cast<uint32_t>(n);
  }
  return primes;
}

ZeroPages::ZeroPages(size_t bytes) : bytes_(bytes) {
  data_ = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data_ == MAP_FAILED) throw std::bad_alloc();
}

ZeroPages::ZeroPages(ZeroPages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

ZeroPages& ZeroPages::operator=(ZeroPages&& other) noexcept {
  // The old block passes to other and is unmapped with it; for a temporary, as in Rows::Clear, at
  // the end of the statement.
  std::swap(data_, other.data_);
  std::swap(bytes_, other.bytes_);
  return *this;
}

ZeroPages::~ZeroPages() {
  if (data_ != nullptr) munmap(data_, bytes_);
}

}  // namespace sketch
