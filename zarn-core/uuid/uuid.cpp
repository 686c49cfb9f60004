#include "zarn-core/uuid/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace uuid {

std::string Rand(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  for (size_t filled = 0; filled < bytes;) {
    const ssize_t n = getrandom(raw.data() + filled, bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Only a kernel without getrandom(2) or a bad buffer gets here; an identifier that is not
      // random must never be handed out.
      std::abort();
    }
    filled += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(2 * bytes, '0');
  for (size_t i = 0; i < bytes; ++i) {
    text[2 * i] = kHex[raw[i] >> 4];
    text[2 * i + 1] = kHex[raw[i] & 0xf];
  }
  return text;
}

}  // namespace uuid
