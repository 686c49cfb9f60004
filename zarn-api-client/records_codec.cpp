/*
 * Holds the codec's decode errors, Base64 in both directions, and the parsing of 64-bit integers
 * sent as decimal strings. ParseDecimal reports bad text through Mismatch, which throws a
 * DecodeError with an empty path; Within returns a copy with one key put in front, so a path can
 * be built from the inside out. DecodeBase64 does not throw for malformed text but returns
 * nullopt, leaving the report to its caller.
 */
#include "zarn-api-client/records_codec.h"

#include <array>
#include <charconv>

#include "zarn-core/base/excerpt.h"

namespace api {

namespace {

// Message names the path cut to an excerpt: its keys come from the answer.
std::string Message(const std::string& path, const std::string& problem) {
  return path.empty() ? "json: " + problem : "json: " + base::Excerpt(path) + ": " + problem;
}

}  // namespace

// The base class is initialised first, so Message reads both strings before the moves empty them.
DecodeError::DecodeError(std::string path, std::string problem)
    : std::runtime_error(Message(path, problem)), path_(std::move(path)), problem_(std::move(problem)) {}

// Within("data") turns "name" into "data.name" and "[3]" into "data[3]", without a dot. Building
// from problem_ keeps the "json: " prefix from repeating.
DecodeError DecodeError::Within(std::string_view key) const {
  std::string path(key);
  if (!path_.empty() && path_.front() != '[') path += '.';
  return DecodeError(path + path_, problem_);
}

namespace codec {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// kSextet maps a Base64 character to its 6-bit value; -1 for any other byte.
constexpr std::array<int8_t, 256> kSextet = [] {
  std::array<int8_t, 256> t{};
  // Zero cannot mark an invalid byte, since it is the value of 'A'.
  t.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    // For "Ma", n is 0x4d6100, which gives the sextets 19, 22 and 4 and so "TWE=".
    uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Only the last group may be padded; elsewhere '=' maps to -1 and the whole text is refused,
    // as is "ab=c".
    const size_t padding = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) {
      const int8_t v = k < 4 - padding ? kSextet[static_cast<unsigned char>(text[i + k])] : 0;
      if (v < 0) return std::nullopt;
      n = n << 6 | static_cast<uint32_t>(v);
    }
    // A padded group whose dropped bits are not zero has no canonical reading.
    if ((padding == 1 && (n & 0xff) != 0) || (padding == 2 && (n & 0xffff) != 0)) return std::nullopt;
    out += static_cast<char>(n >> 16);
    if (padding < 2) out += static_cast<char>(n >> 8);
    if (padding < 1) out += static_cast<char>(n);
  }
  return out;
}

void Mismatch(const nlohmann::json& j, std::string_view expected) {
  std::string got = j.type_name();
  // An object or array is named by its type alone, which keeps its contents out of the message.
  if (j.is_primitive()) {
    // A string need not be UTF-8 when it came from CBOR: the excerpt must not throw for that.
    std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() > 40) text = text.substr(0, 40) + "...";
    got += " " + text;
  }
  throw DecodeError("", "expected " + std::string(expected) + ", got " + got);
}

// The value must already be a JSON string; for another type get_ref throws nlohmann's type_error,
// not DecodeError.
uint64_t ParseDecimal(const nlohmann::json& j) {
  const auto& text = j.get_ref<const std::string&>();
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The ec check refuses "-1" and 18446744073709551616 (2^64, out of range); the end check refuses
  // "12x", where parsing stops early.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    Mismatch(j, "decimal unsigned 64-bit integer");
  }
  return value;
}

}  // namespace codec
}  // namespace api
