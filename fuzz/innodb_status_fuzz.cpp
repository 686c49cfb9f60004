// libFuzzer target for the InnoDB engine-status parser: any byte sequence is a possible status
// text. The first byte says whether it is the first reading; the rest is the text. Checks that
// the parse never reads outside the text (the sanitizers watch), that what it returns is bounded
// by the text (the known gauges only, finite values, texts no longer than the input) and that
// parsing the same text twice gives the same result.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bm-mysql-metrics/collectors/innodb_status_parser.h"

namespace {

using mysqlagent::collectors::InnodbStatus;

// The gauges of the five gauge sections: 4 + 7 + 5 + 3 + 13.
constexpr size_t kMaxMetrics = 32;

void check(const InnodbStatus& s, std::string_view text) {
  if (s.metrics.size() > kMaxMetrics) std::abort();
  for (const auto& [key, value] : s.metrics) {
    if (!std::isfinite(value)) std::abort();
  }
  if (s.fkText.size() > text.size() || s.fkShort.size() > s.fkText.size() ||
      s.fkStatement.size() > s.fkText.size()) {
    std::abort();
  }
  if (s.digests.size() > text.size() / 8 + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool first = data[0] & 1;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  static const mysqlagent::collectors::IdleConnections* idle = [] {
    auto* table = new mysqlagent::collectors::IdleConnections;
    for (uint64_t id = 0; id < 16; ++id) table->Set(id, id);
    return table;
  }();
  mysqlagent::collectors::DeadlockMemory memory, again;
  InnodbStatus out, repeat;
  const bool ok = ParseInnodbStatus(digest::ProcessSettings(), text, first, memory, idle, out).has_value();
  check(out, text);
  if (ParseInnodbStatus(digest::ProcessSettings(), text, first, again, idle, repeat).has_value() != ok ||
      repeat.metrics != out.metrics || repeat.fkText != out.fkText || repeat.deadlock != out.deadlock ||
      memory.lastHash != again.lastHash) {
    std::abort();
  }
  return 0;
}
