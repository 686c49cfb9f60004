// libFuzzer target for the decoders of the service's JSON answers: any byte sequence is valid
// input. The first byte picks the record type an operation expects; the rest is the answer body.
// Checks that a bad answer is an error value (never an exception, a crash or a sanitizer
// finding), that the error text stays short whatever the answer holds, and that an answer that
// decodes writes back as wire JSON that decodes to the same wire JSON again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarn-api-client/records_agents.h"
#include "zarn-api-client/records_codec.h"
#include "zarn-api-client/records_hosts.h"
#include "zarn-api-client/records_queries.h"

namespace {

// The longest decoding error: an excerpt of the offending path plus a fixed text and a short
// excerpt of the value.
constexpr size_t kErrorLimit = 400;

template <class T>
void check(const nlohmann::json& answer) {
  const base::Result<T> decoded = api::Decode<T>(answer);
  if (!decoded) {
    if (decoded.error().Message().size() > kErrorLimit) std::abort();
    return;
  }
  const nlohmann::json wire = api::codec::Encode(*decoded);
  const base::Result<T> again = api::Decode<T>(wire);
  if (!again || api::codec::Encode(*again) != wire) std::abort();
}

using Check = void (*)(const nlohmann::json&);
constexpr Check kChecks[] = {
    check<std::map<std::string, std::string>>,  // credentials, configuration
    check<std::map<std::string, int64_t>>,      // cluster
    check<api::AgentList>,
    check<api::CommandList>,
    check<api::Host>,
    check<api::HostList>,
    check<api::HostAgentsResponse>,
    check<api::HostID>,
    check<api::WaitTypeExclusions>,
    check<std::vector<api::QuerySample>>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const Check check = kChecks[data[0] % std::size(kChecks)];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  // Parsed the way the client parses an answer: a syntax error is an error value there.
  const nlohmann::json answer = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (answer.is_discarded()) return 0;
  check(answer);
  return 0;
}
