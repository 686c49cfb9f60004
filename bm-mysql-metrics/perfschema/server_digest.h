// Server digests: the DIGEST column of the performance schema's statement tables, an MD5 (32)
// or SHA-256 (64) in hexadecimal depending on the server.
#pragma once

#include <algorithm>
#include <string_view>

namespace mysqlagent::perfschema {

// ValidServerDigest tells whether `digest` is 32 or 64 hexadecimal digits. Only such a digest
// is ever put into a statement.
inline bool ValidServerDigest(std::string_view digest) {
  return (digest.size() == 32 || digest.size() == 64) && std::ranges::all_of(digest, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace mysqlagent::perfschema
