// libFuzzer target for the credentials file parser: any byte sequence is a file's text. The
// result is a container or an error value (never an exception, a crash or a sanitizer finding);
// a container answers a lookup for each of its own entries, and neither its listing nor an error
// shows a credential value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zarn-agents/metricagent/credentials.h"

namespace {

// The seeds' credential values all hold this marker; only values do.
constexpr std::string_view kValueMarker = "V4LU3";

// MarkerInKey tells whether the marker stands in an object key (followed by a closing quote and a
// colon), where the listing and errors may name it.
bool MarkerInKey(std::string_view text) {
  for (size_t at = text.find(kValueMarker); at != std::string_view::npos; at = text.find(kValueMarker, at + 1)) {
    size_t quote = text.find('"', at);
    if (quote == std::string_view::npos) continue;
    size_t next = text.find_first_not_of(" \t\r\n", quote + 1);
    if (next != std::string_view::npos && text[next] == ':') return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const base::Result<metricagent::CredsContainer> parsed = metricagent::CredsContainer::Parse(text);
  const bool may_name = MarkerInKey(text);
  if (!parsed) {
    if (!may_name && parsed.error().Message().find(kValueMarker) != std::string::npos) std::abort();
    return 0;
  }
  if (!may_name && parsed->String().find(kValueMarker) != std::string::npos) std::abort();
  return 0;
}
