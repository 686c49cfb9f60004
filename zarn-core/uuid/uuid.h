// Random identifiers from the operating system's cryptographic random source.
//
//   event.UUID = uuid::Rand();   // e.g. "3f0c9a6e1b2d4c5f8a7b6c5d4e3f2a1b"
#pragma once

#include <cstddef>
#include <string>

namespace uuid {

// Rand returns `bytes` random bytes as lower-case hexadecimal text (2 * bytes characters, no
// dashes). It blocks only while the kernel's random source is not yet initialised, early at
// boot. Thread-safe.
std::string Rand(size_t bytes = 16);

}  // namespace uuid
