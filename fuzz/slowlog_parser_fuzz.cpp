// libFuzzer target for the slow query log parser: any byte sequence is a possible log. The input
// is cut into lines at '\n' and fed to the parser. Checks that the parse never reads outside the
// input (the sanitizers watch) and that every event it returns is sound: a verb, a query ID, a
// text no longer than the input and the text bound, and a start no later than its completion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "bm-mysql-metrics/slowlog/parser/parser.h"
#include "zarn-log/log.h"

namespace {

using namespace mysqlagent::slowlog::parser;

const task::FakeClock& fakeClock() {
  static const task::FakeClock c;
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (logging::SetLevel(logging::kDisabled), true);
  (void)quiet;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Parser p(
      digest::ProcessSettings(),
      [&](EventPtr e) {
        if (e->verb.empty() || e->digest.empty() || e->text.size() > input.size() || e->text.size() > kMaxTextBytes ||
            e->timestamp > e->completionTs)
          std::abort();
      },
      fakeClock());
  for (std::string_view rest = input; !rest.empty();) {
    const size_t nl = rest.find('\n');
    p.Line(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  p.Finish();
  return 0;
}
