// The public root-certificate bundle built into the program, trusted instead of the system's
// when certificates are overridden.
#pragma once

#include <string_view>

namespace xnet {

// EmbeddedRootCertificates is the bundle as PEM text, taken from the build machine's public
// CA bundle when the program was built.
std::string_view EmbeddedRootCertificates();

}  // namespace xnet
