// Random passwords for the accounts the agent creates.
//
//   ASSIGN_OR_RETURN(std::string pw, util::GeneratePassword(16));
#pragma once

#include <cstddef>
#include <string>

#include "zarn-core/base/result.h"

namespace mysqlagent::util {

// GeneratePassword returns `length` characters from [a-zA-Z0-9_-], each taken from the low six
// bits of a byte of the system's cryptographically secure random source. The alphabet needs no
// quoting in SQL, shell or URL text. Fails only when the random source does.
base::Result<std::string> GeneratePassword(size_t length);

}  // namespace mysqlagent::util
