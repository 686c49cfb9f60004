// BuildId: the build identifier the linker put into this program (its GNU build-id note), as
// lower-case hex; "unknown" when the program carries none. Two builds of different code never
// share one, and it needs no help from the build system.
//
//   fmt::format("{} {} ({}) {}", program, version, compiler, version::BuildId());
#pragma once

#include <string>

namespace version {

std::string BuildId();

}  // namespace version
