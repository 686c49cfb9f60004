/*
 * Draws random bytes and maps each to one of 64 characters; a length of 0 skips the loop and gives
 * an empty string.
 */
#include "bm-mysql-metrics/util/password.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace mysqlagent::util {
namespace {
constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";
static_assert(kAlphabet.size() == 64);
}  // namespace

base::Result<std::string> GeneratePassword(size_t length) {
  std::string out(length, '\0');
  size_t filled = 0;
  while (filled < length) {
    // May deliver fewer bytes than asked or be interrupted by a signal, hence the loop.
    ssize_t n = getrandom(out.data() + filled, length - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(std::string("getrandom: ") + std::strerror(errno), errno);
    }
    filled += static_cast<size_t>(n);
  }
  // 256 is a multiple of 64, so the mask favours no character; byte 65 gives index 1, 'b'.
  for (char& c : out) c = kAlphabet[static_cast<unsigned char>(c) & 0x3f];
  return out;
}

}  // namespace mysqlagent::util
