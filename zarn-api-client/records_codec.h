// The JSON conventions shared by every API record, in one place.
//
// A record lists its fields once, as a table of (key, member, flags); the same table writes and
// reads it, so a key can never differ between the two directions:
//
//   constexpr auto kTagFields = std::tuple{codec::F("key", &Tag::Key), codec::F("value", &Tag::Value)};
//   void to_json(nlohmann::json& j, const Tag& t) { codec::WriteFields(j, t, kTagFields); }
//   void from_json(const nlohmann::json& j, Tag& t) { codec::ReadFields(j, t, kTagFields); }
//
// Value forms: bool and numbers as JSON literals; std::string as a JSON string (kBase64: the
// bytes in standard Base64 with padding); uint64_t with kAsString as a decimal JSON string (read
// from a string or a number); std::optional as null when empty; std::vector and std::map as
// arrays and objects; nlohmann::json embedded as it is; records through their own to_json and
// from_json. A present JSON null, like an absent key, leaves the member at its default.
//
// Objects are written with nlohmann::json, whose keys come out in ascending order: the bytes of
// a record are fixed by its content alone.
//
// Reading checks every type and range and names the path of the first bad value; Decode turns
// that into an error value. Nothing here is thread-hostile: all functions are pure.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "zarn-core/base/result.h"

namespace api {

// DecodeError is what from_json of an API record throws on a value of the wrong type or range;
// Path() names the value ("data[2].agent"). Decode catches it: it never leaves this library.
class DecodeError : public std::runtime_error {
 public:
  DecodeError(std::string path, std::string problem);

  const std::string& Path() const { return path_; }
  const std::string& Problem() const { return problem_; }

  // Within returns the same error one level deeper: `key` (an object key or "[i]") goes first.
  DecodeError Within(std::string_view key) const;

 private:
  std::string path_;
  std::string problem_;
};

namespace codec {

enum Flags : unsigned {
  kPlain = 0,
  kOmitEmpty = 1 << 0,  // left out when zero, empty or absent
  kAsString = 1 << 1,   // uint64_t written as a decimal string
  kBase64 = 1 << 2,     // std::string of bytes written as standard Base64
};

template <class Record, class Member>
struct Field {
  const char* key;
  Member Record::*member;
  unsigned flags;
};

// F names one field of a record table.
template <class Record, class Member>
constexpr Field<Record, Member> F(const char* key, Member Record::*member, unsigned flags = kPlain) {
  return {key, member, flags};
}

// EncodeBase64 writes bytes in standard Base64 (RFC 4648) with padding.
std::string EncodeBase64(std::string_view bytes);
// DecodeBase64 reads standard padded Base64; nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

[[noreturn]] void Mismatch(const nlohmann::json& j, std::string_view expected);
uint64_t ParseDecimal(const nlohmann::json& j);  // the text of a kAsString value

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::same_as<T, nlohmann::json>) {
    return v.is_null();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsMap<T>::value || std::same_as<T, std::string>) {
    return v.empty();
  } else {
    return v == T{};
  }
}

template <class T>
nlohmann::json Encode(const T& v, unsigned flags = kPlain) {
  if constexpr (std::same_as<T, nlohmann::json>) {
    return v;
  } else if constexpr (std::same_as<T, std::string>) {
    return (flags & kBase64) ? EncodeBase64(v) : v;
  } else if constexpr (Integer<T>) {
    if (flags & kAsString) return std::to_string(v);
    return v;
  } else if constexpr (IsOptional<T>::value) {
    return v ? Encode(*v, flags) : nlohmann::json(nullptr);
  } else if constexpr (IsVector<T>::value) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : v) out.push_back(Encode(e, flags));
    return out;
  } else if constexpr (IsMap<T>::value) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, e] : v) out[k] = Encode(e, flags);
    return out;
  } else {
    return nlohmann::json(v);  // bool, double and records (their to_json)
  }
}

// DecodeInto reads `j` into `out`. REQUIRES: j is not null (the caller keeps the default).
template <class T>
void DecodeInto(const nlohmann::json& j, T& out, unsigned flags = kPlain) {
  if constexpr (std::same_as<T, nlohmann::json>) {
    out = j;
  } else if constexpr (std::same_as<T, std::string>) {
    if (!j.is_string()) Mismatch(j, "string");
    if (!(flags & kBase64)) {
      out = j.get_ref<const std::string&>();
    } else if (auto bytes = DecodeBase64(j.get_ref<const std::string&>())) {
      out = std::move(*bytes);
    } else {
      throw DecodeError("", "illegal base64 data");
    }
  } else if constexpr (std::same_as<T, bool>) {
    if (!j.is_boolean()) Mismatch(j, "boolean");
    out = j.get<bool>();
  } else if constexpr (Integer<T>) {
    if ((flags & kAsString) && j.is_string()) {
      out = ParseDecimal(j);
    } else if (j.is_number_unsigned() && std::in_range<T>(j.get<uint64_t>())) {
      out = static_cast<T>(j.get<uint64_t>());
    } else if (j.is_number_integer() && !j.is_number_unsigned() && std::in_range<T>(j.get<int64_t>())) {
      out = static_cast<T>(j.get<int64_t>());
    } else {
      Mismatch(j, std::is_signed_v<T> ? "integer of " + std::to_string(sizeof(T) * 8) + " bits"
                                      : "unsigned integer of " + std::to_string(sizeof(T) * 8) + " bits");
    }
  } else if constexpr (std::floating_point<T>) {
    if (!j.is_number()) Mismatch(j, "number");
    out = j.get<T>();
  } else if constexpr (IsOptional<T>::value) {
    DecodeInto(j, out.emplace(), flags);
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) Mismatch(j, "array");
    out.clear();
    out.resize(j.size());
    for (size_t i = 0; i < j.size(); ++i) {
      try {
        if (!j[i].is_null()) DecodeInto(j[i], out[i], flags);
      } catch (const DecodeError& e) {
        throw e.Within("[" + std::to_string(i) + "]");
      }
    }
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) Mismatch(j, "object");
    out.clear();
    for (const auto& [k, e] : j.items()) {
      try {
        auto& slot = out[k];
        if (!e.is_null()) DecodeInto(e, slot, flags);
      } catch (const DecodeError& err) {
        throw err.Within(k);
      }
    }
  } else {
    from_json(j, out);  // a record
  }
}

template <class Record, class... Members>
void WriteFields(nlohmann::json& j, const Record& r, const std::tuple<Field<Record, Members>...>& fields) {
  j = nlohmann::json::object();
  auto writeOne = [&](const auto& f) {
    if ((f.flags & kOmitEmpty) && IsEmpty(r.*f.member)) return;
    j[f.key] = Encode(r.*f.member, f.flags);
  };
  std::apply([&](const auto&... f) { (writeOne(f), ...); }, fields);
}

template <class Record, class... Members>
void ReadFields(const nlohmann::json& j, Record& r, const std::tuple<Field<Record, Members>...>& fields) {
  if (!j.is_object()) Mismatch(j, "object");
  r = Record{};
  auto readOne = [&](const auto& f) {
    auto it = j.find(f.key);
    if (it == j.end() || it->is_null()) return;
    try {
      DecodeInto(*it, r.*f.member, f.flags);
    } catch (const DecodeError& e) {
      throw e.Within(f.key);
    }
  };
  std::apply([&](const auto&... f) { (readOne(f), ...); }, fields);
}

}  // namespace codec

// Decode reads a value of type T (a record, or a list or map of them) from `j`; null gives the
// default value. The error names the offending key: "json: data[0].id: expected ...".
template <class T>
base::Result<T> Decode(const nlohmann::json& j) {
  T out{};
  if (j.is_null()) return out;
  try {
    codec::DecodeInto(j, out);
  } catch (const DecodeError& e) {
    return base::Err(e.what());
  }
  return out;
}

}  // namespace api

// API_RECORD_JSON(Record, fields) defines to_json and from_json of Record from its field table.
#define API_RECORD_JSON(Record, fields)                                                         \
  void to_json(nlohmann::json& j, const Record& r) { ::api::codec::WriteFields(j, r, fields); } \
  void from_json(const nlohmann::json& j, Record& r) { ::api::codec::ReadFields(j, r, fields); }
