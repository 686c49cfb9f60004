/*
 * Hashes a digest to a 64-bit ID and writes IDs as fixed-width hex.
 */
#include "zarn-core/digest/query_id.h"

#include "zarn-core/base/md5.h"

namespace digest {

uint64_t QueryId(std::string_view digest) {
  const base::Md5Digest md5 = base::Md5(digest);
  uint64_t id = 0;
  for (int i = 0; i < 8; ++i) id = id << 8 | md5[i];
  return id;
}

void AppendQueryId(uint64_t id, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  char text[16];
  // Fills from the right, lowest nibble first, so 0x2a gives 14 zeros, then 2a.
  for (int i = 15; i >= 0; --i, id >>= 4) text[i] = kHex[id & 0xf];
  out.append(text, sizeof text);
}

std::string FormatQueryId(uint64_t id) {
  std::string text;
  AppendQueryId(id, text);
  return text;
}

}  // namespace digest
