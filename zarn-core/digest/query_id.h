// Query IDs: the key under which a query family is stored, derived from its digest.
//
//   uint64_t id = digest::QueryId("select ?");
//   std::string name = digest::FormatQueryId(id);   // 16 lower-case hex digits
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace digest {

// QueryId returns the first 8 bytes of the MD5 of `digest`, read as a big-endian integer.
uint64_t QueryId(std::string_view digest);

// FormatQueryId writes an ID as 16 lower-case hexadecimal digits, zero-padded.
std::string FormatQueryId(uint64_t id);

// AppendQueryId appends the same 16 digits to `out`.
void AppendQueryId(uint64_t id, std::string& out);

}  // namespace digest
