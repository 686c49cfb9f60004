/*
 * Checks nesting and value count in one SAX pass without building a document. The callbacks share
 * the two counters, and the first false return makes the parser stop, so exceeded_ keeps the
 * answer that JsonWithinLimits reads.
 */
#include "zarn-core/base/json_limits.h"

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace base {
namespace {

// Counter is a SAX handler that counts and stops at the first value past a limit.
class Counter {
 public:
  explicit Counter(JsonLimits limits) : limits_(limits) {}

  bool exceeded() const { return exceeded_; }

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(int64_t) { return value(); }
  bool number_unsigned(uint64_t) { return value(); }
  bool number_float(double, const std::string&) { return value(); }
  bool string(std::string&) { return value(); }
  bool binary(std::vector<uint8_t>&) { return value(); }
  bool key(std::string&) { return value(); }
  bool start_object(size_t) { return open(); }
  bool start_array(size_t) { return open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Stops the parse but leaves exceeded_ alone, so a syntax error within the limits still counts
  // as within.
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool value() {
    exceeded_ = ++values_ > limits_.values;
    return !exceeded_;
  }
  bool open() {
    exceeded_ = ++depth_ > limits_.depth;
    // value() runs only if the depth is allowed; otherwise it would overwrite exceeded_ with its
    // own result.
    return !exceeded_ && value();
  }
  bool close() {
    --depth_;
    return true;
  }

  JsonLimits limits_;
  int depth_ = 0;
  size_t values_ = 0;
  bool exceeded_ = false;
};

}  // namespace

bool JsonWithinLimits(std::string_view text, JsonLimits limits) {
  Counter counter(limits);
  nlohmann::json::sax_parse(text, &counter);
  return !counter.exceeded();
}

}  // namespace base
