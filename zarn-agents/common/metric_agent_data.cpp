/*
 * Turns a connection record into text of five lines and back again. The decoder checks the line
 * count and both numbers before it fills in the text fields, and answers an empty Conninfo for
 * whatever it rejects. The importance test relies on that decoding, while the host lookup reads
 * just the type and the name.
 */
#include "zarn-agents/common/metric_agent_data.h"

#include <charconv>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace common {
namespace {

// Decimal parses all of `text` as an unsigned number of type T: digits only, no sign, no
// spaces, no overflow.
template <typename T>
bool Decimal(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

MetricAgentData ConninfoRecord(const Conninfo& c) {
  return {.Type = MetricAgentDataType::kConnection,
          .Name = c.client,
          .Value = fmt::format("{}\n{}\n{}\n{}\n{}", c.connectionId, c.user, c.schema, c.queryId, c.runSeconds)};
}

Conninfo DecodeConninfo(const MetricAgentData& d) {
  if (d.Type != MetricAgentDataType::kConnection) return {};
  std::vector<std::string_view> lines;
  std::string_view rest = d.Value;
  for (;;) {
    const size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    // Stopping at a sixth piece bounds the work on a long value and still fails the count check
    // below.
    if (nl == std::string_view::npos || lines.size() > 5) break;
    rest.remove_prefix(nl + 1);
  }
  Conninfo c;
  // Decimal writes into c directly, so a failure returns a fresh record, not a half-filled c.
  if (lines.size() != 5 || lines[0].empty() || !Decimal(lines[3], c.queryId) || !Decimal(lines[4], c.runSeconds)) {
    return {};
  }
  c.connectionId = lines[0];
  c.client = d.Name;
  c.user = lines[1];
  c.schema = lines[2];
  return c;
}

bool IsConninfoImportant(const MetricAgentData& d) { return DecodeConninfo(d).runSeconds != 0; }

std::string DecodeConninfoHost(const MetricAgentData& d) {
  return d.Type == MetricAgentDataType::kConnection ? d.Name : "";
}

}  // namespace common
