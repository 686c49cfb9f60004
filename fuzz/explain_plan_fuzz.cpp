// libFuzzer target for the JSON plan reader: any byte sequence is a possible EXPLAIN answer of
// the server. Checks that reading never fails on it, that the document is always an object that
// names its type or why it is blank, and that it serialises (bytes that are not UTF-8 replaced).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bm-mysql-metrics/explain/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool blank = false;
  const nlohmann::json doc = mysqlagent::explain::JsonPlan(text, &blank);
  if (!doc.is_object()) std::abort();
  if (!doc.contains("ExplainType") && !doc.contains("ExplainBlankReason")) std::abort();
  if (doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).empty()) std::abort();
  return 0;
}
