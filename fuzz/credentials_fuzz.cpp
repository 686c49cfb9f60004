// libFuzzer target for the credentials-file parser: any byte sequence is a possible file. Checks
// that no content crashes the parser or the lookups, dumps and choices made from what it parsed
// (the sanitizers watch), and that lookups agree with the entry count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "zarn-agents/metricagent/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  base::Result<metricagent::CredsContainer> parsed = metricagent::CredsContainer::Parse(text);
  if (!parsed) return 0;
  (void)parsed->String();
  // "*:*" matches every entry, so it finds one exactly when there is one.
  const bool any = parsed->GetCredsForHostPort({"*", "*"}).has_value();
  if (any != (parsed->Len() > 0)) std::abort();
  for (const metricagent::HostPort& hp : {metricagent::HostPort{"", ""}, metricagent::HostPort{"db1", "3306"}}) {
    if (std::optional<metricagent::Credentials> creds = parsed->GetCredsForHostPort(hp)) {
      (void)metricagent::KeyList(*creds);
      (void)metricagent::MaskedLiteral(*creds);
    }
  }
  // The binding comes from the command line, not the file; the input's head makes a varied one.
  const std::optional<base::Result<metricagent::CredsContainer>> file(std::move(parsed));
  (void)metricagent::ChooseFileCredentials(file, text.substr(0, 64));
  return 0;
}
