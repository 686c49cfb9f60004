// Record streams of the companion link. Each direction of a connection is one stream: it opens
// with the description of its record type (the type's name, its fields' names and types) and
// then carries one value per record. Every item is CBOR, framed by its length as 4 bytes
// big-endian, and no item may be longer than kMaxRecordBytes.
//
//   Conn conn(fd);
//   RecordWriter<MetricAgentData> out(conn);
//   RETURN_IF_ERROR(out.Write(record));               // the description goes before the first
//   RecordReader<api::QuerySample> in(conn);
//   while (auto sample = in.Read()) Queue(*sample);   // ends with the first error
//
// A reader reads the fields by name from the stream's description: a field it does not know is
// skipped, a field it knows must have its type, and a missing field is refused unless it is
// optional (a pointer or "any" type). It checks every value's type and range: whatever a peer
// sends ends in an error, never in a fault or an allocation larger than the limits. Items are
// single, well-formed CBOR with definite lengths, no tags, at most kMaxDepth levels of nesting
// and kMaxElements elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarn-agents/common/metric_agent_data.h"
#include "zarn-api-client/records_codec.h"
#include "zarn-api-client/records_queries.h"
#include "zarn-core/base/result.h"

namespace common {

// kMaxRecordBytes bounds one framed item. A query sample carries at most one query text, which
// the agent's options cap far below this; 4 MiB leaves room for the largest while a hostile
// length costs nothing.
inline constexpr uint32_t kMaxRecordBytes = 4u << 20;

// kMaxDepth bounds the nesting of arrays and maps in an item (a plan is the deepest).
inline constexpr size_t kMaxDepth = 64;

// kMaxElements bounds the values in an item, containers and map keys included: what decoding
// builds grows with their number, not only with the bytes (a 4 MiB array of zeros holds four
// million). The largest plan the agent makes has a few thousand.
inline constexpr size_t kMaxElements = 65536;

// kIoTimeoutSeconds bounds each wait of a write, and each wait for more of an item once its
// first byte has come. Waiting for the next item has no limit: a quiet peer is not a broken one.
inline constexpr int kIoTimeoutSeconds = 10;

// Conn is one connection of the link: a stream socket it owns and closes when destroyed.
// Thread-safe in the way the link uses it: one task reads, one writes, and any task may Shut it.
class Conn {
 public:
  // Takes `fd`, a connected stream socket, and sets its time limits.
  explicit Conn(int fd);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Shut ends both directions: blocked reads and writes return, later ones fail. The socket
  // stays open until the Conn is destroyed, so no other file can take its number meanwhile.
  void Shut();

  // WriteAll writes all of `bytes`.
  base::Status WriteAll(std::string_view bytes);

  // ReadFull fills `out`. With `waitFirst` it waits without a limit for the first byte; the end
  // of the stream before it is the error "EOF", after it "unexpected EOF".
  base::Status ReadFull(std::span<char> out, bool waitFirst);

 private:
  const int fd_;
};

namespace wire {

// Field names one member of a record for the stream.
template <class Record, class Member>
struct Field {
  const char* name;
  Member Record::*member;
};

// TypeName<T> is how a member type is written in a description.
template <class T>
struct TypeName;
template <>
struct TypeName<bool> {
  static std::string Get() { return "bool"; }
};
template <>
struct TypeName<uint8_t> {
  static std::string Get() { return "uint8"; }
};
template <>
struct TypeName<uint32_t> {
  static std::string Get() { return "uint32"; }
};
template <>
struct TypeName<uint64_t> {
  static std::string Get() { return "uint64"; }
};
template <>
struct TypeName<int64_t> {
  static std::string Get() { return "int64"; }
};
template <>
struct TypeName<double> {
  static std::string Get() { return "float64"; }
};
template <>
struct TypeName<std::string> {
  static std::string Get() { return "string"; }
};
template <>
struct TypeName<nlohmann::json> {
  static std::string Get() { return "any"; }
};
template <>
struct TypeName<api::RuleResult> {
  static std::string Get() { return "RuleResult{id,message}"; }
};
template <>
struct TypeName<api::ExplainError> {
  static std::string Get() { return "ExplainError{code,codeStr,message}"; }
};
template <>
struct TypeName<MetricAgentDataType> {
  static std::string Get() { return "uint8"; }
};
template <class T>
struct TypeName<std::optional<T>> {
  static std::string Get() { return std::string(1, '*').append(TypeName<T>::Get()); }
};
template <class T>
struct TypeName<std::vector<T>> {
  static std::string Get() { return "[]" + TypeName<T>::Get(); }
};

}  // namespace wire

// Wire<R> is record type R on the stream: its name and its fields, in the order of each value.
template <class R>
struct Wire;

template <>
struct Wire<MetricAgentData> {
  static constexpr std::string_view kName = "MetricAgentData";
  static constexpr auto kFields = std::tuple{
      wire::Field<MetricAgentData, MetricAgentDataType>{"Type", &MetricAgentData::Type},
      wire::Field<MetricAgentData, std::string>{"Name", &MetricAgentData::Name},
      wire::Field<MetricAgentData, std::string>{"Value", &MetricAgentData::Value},
  };
};

// A sample's working data (Internal) stays in the process that made it.
template <>
struct Wire<api::QuerySample> {
  using S = api::QuerySample;
  static constexpr std::string_view kName = "QuerySample";
  static constexpr auto kFields = std::tuple{
      wire::Field<S, uint64_t>{"Query", &S::Query},
      wire::Field<S, std::string>{"Database", &S::Database},
      wire::Field<S, std::string>{"User", &S::User},
      wire::Field<S, std::string>{"Origin", &S::Origin},
      wire::Field<S, std::string>{"ApplicationName", &S::ApplicationName},
      wire::Field<S, uint64_t>{"Host", &S::Host},
      wire::Field<S, uint32_t>{"Ts", &S::Ts},
      wire::Field<S, double>{"Latency", &S::Latency},
      wire::Field<S, std::string>{"Text", &S::Text},
      wire::Field<S, bool>{"Truncated", &S::Truncated},
      wire::Field<S, std::string>{"SampleError", &S::SampleError},
      wire::Field<S, uint32_t>{"SampleWarnings", &S::SampleWarnings},
      wire::Field<S, nlohmann::json>{"Plan", &S::Plan},
      wire::Field<S, std::optional<std::vector<api::RuleResult>>>{"FailedRules", &S::FailedRules},
      wire::Field<S, std::optional<api::ExplainError>>{"ExplainError", &S::ExplainError},
      wire::Field<S, std::string>{"ConnectionId", &S::ConnectionId},
      wire::Field<S, std::string>{"TextEmptyReason", &S::TextEmptyReason},
  };
};

// Description is R's description item: {"name": R's name, "fields": [[name, type], ...]}.
template <class R>
nlohmann::json Description() {
  nlohmann::json fields = nlohmann::json::array();
  std::apply(
      [&](const auto&... f) {
        (fields.push_back(nlohmann::json::array(
             {f.name, wire::TypeName<std::remove_cvref_t<decltype(std::declval<R>().*f.member)>>::Get()})),
         ...);
      },
      Wire<R>::kFields);
  return {{"name", Wire<R>::kName}, {"fields", std::move(fields)}};
}

// EncodeValue is a record's value item: the array of its fields in description order.
template <class R>
nlohmann::json EncodeValue(const R& r) {
  nlohmann::json out = nlohmann::json::array();
  auto one = [&](const auto& f) {
    const auto& v = r.*f.member;
    if constexpr (std::is_enum_v<std::remove_cvref_t<decltype(v)>>) {
      out.push_back(static_cast<std::underlying_type_t<std::remove_cvref_t<decltype(v)>>>(v));
    } else {
      out.push_back(api::codec::Encode(v));
    }
  };
  std::apply([&](const auto&... f) { (one(f), ...); }, Wire<R>::kFields);
  return out;
}

// Layout maps the values of a stream's records to R's fields: entry p is the index in
// Wire<R>::kFields of the field that value p fills, or kSkipped.
using Layout = std::vector<size_t>;
inline constexpr size_t kSkipped = ~size_t{0};

namespace wire {

// optionalType tells a field that a description may leave out.
inline bool optionalType(std::string_view type) { return type.starts_with("*") || type == "any"; }

// excerpt is a short printable form of what a peer sent.
inline std::string excerpt(const nlohmann::json& j) {
  return j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace).substr(0, 200);
}

// withField calls f with field k of R.
template <class R, class F, size_t... I>
void withField(size_t k, F&& f, std::index_sequence<I...>) {
  (void)((I == k ? (f(std::get<I>(Wire<R>::kFields)), true) : false) || ...);
}

}  // namespace wire

// OwnLayout is the layout of R's own description: every field in its place.
template <class R>
Layout OwnLayout() {
  Layout out(std::tuple_size_v<decltype(Wire<R>::kFields)>);
  for (size_t k = 0; k < out.size(); ++k) out[k] = k;
  return out;
}

// ReadDescription reads a stream's description of R into the layout of its values: fields
// are matched by name, unknown ones skipped; a known field of another type, a field named
// twice and a missing field that is not optional are refused.
template <class R>
base::Result<Layout> ReadDescription(const nlohmann::json& j) {
  const auto refuse = [](std::string_view why) {
    return base::Err(fmt::format("stream does not describe {}: {}", Wire<R>::kName, why));
  };
  if (!j.is_object() || !j.contains("name") || j["name"] != Wire<R>::kName || !j.contains("fields") ||
      !j["fields"].is_array()) {
    return refuse(wire::excerpt(j));
  }
  const nlohmann::json ours = Description<R>()["fields"];
  Layout layout;
  std::vector<bool> seen(ours.size());
  for (const nlohmann::json& f : j["fields"]) {
    if (!f.is_array() || f.size() != 2 || !f[0].is_string() || !f[1].is_string()) {
      return refuse("malformed field " + wire::excerpt(f));
    }
    size_t k = 0;
    while (k < ours.size() && ours[k][0] != f[0]) ++k;
    if (k == ours.size()) {
      layout.push_back(kSkipped);
      continue;
    }
    if (ours[k][1] != f[1]) {
      return refuse(fmt::format("field {} is {}, not {}", ours[k][0].get<std::string>(), wire::excerpt(f[1]),
                                ours[k][1].get<std::string>()));
    }
    if (seen[k]) return refuse(fmt::format("field {} twice", ours[k][0].get<std::string>()));
    seen[k] = true;
    layout.push_back(k);
  }
  for (size_t k = 0; k < ours.size(); ++k) {
    if (!seen[k] && !wire::optionalType(ours[k][1].get<std::string>())) {
      return refuse(fmt::format("field {} missing", ours[k][0].get<std::string>()));
    }
  }
  return layout;
}

// DecodeValue reads a value item laid out as `layout` says; every value of a known field must
// have its type.
template <class R>
base::Result<R> DecodeValue(const nlohmann::json& j, const Layout& layout = OwnLayout<R>()) {
  if (!j.is_array() || j.size() != layout.size()) {
    return base::Err(fmt::format("{}: not an array of {} fields", Wire<R>::kName, layout.size()));
  }
  R r{};
  size_t i = 0;
  try {
    auto one = [&](const auto& f) {
      auto& v = r.*f.member;
      using T = std::remove_cvref_t<decltype(v)>;
      const nlohmann::json& e = j[i];
      if constexpr (std::is_enum_v<T>) {
        std::underlying_type_t<T> raw{};
        api::codec::DecodeInto(e, raw);
        v = static_cast<T>(raw);
      } else if constexpr (std::same_as<T, nlohmann::json> || api::codec::IsOptional<T>::value) {
        if (!e.is_null()) api::codec::DecodeInto(e, v);  // null: absent
      } else {
        api::codec::DecodeInto(e, v);
      }
    };
    constexpr size_t n = std::tuple_size_v<decltype(Wire<R>::kFields)>;
    for (; i < layout.size(); ++i) {
      if (layout[i] != kSkipped) wire::withField<R>(layout[i], one, std::make_index_sequence<n>());
    }
  } catch (const api::DecodeError& e) {
    return base::Err(fmt::format("{}: field {}: {}", Wire<R>::kName, i, e.what()));
  }
  return r;
}

// WriteItem writes one framed CBOR item; ReadItem reads one, refusing a length over the limit
// before anything is allocated for it.
base::Status WriteItem(Conn& conn, const nlohmann::json& item);
base::Result<nlohmann::json> ReadItem(Conn& conn);

// RecordWriter writes one stream of R records. Thread-compatible.
template <class R>
class RecordWriter {
 public:
  explicit RecordWriter(Conn& conn) : conn_(conn) {}

  // Write writes the description before the first record.
  base::Status Write(const R& r) {
    if (!described_) {
      RETURN_IF_ERROR(WriteItem(conn_, Description<R>()));
      described_ = true;
    }
    return WriteItem(conn_, EncodeValue(r));
  }

 private:
  Conn& conn_;
  bool described_ = false;
};

// RecordReader reads one stream of R records. Thread-compatible.
template <class R>
class RecordReader {
 public:
  explicit RecordReader(Conn& conn) : conn_(conn) {}

  // Read reads the next record, and first the stream's description.
  base::Result<R> Read() {
    if (!layout_) {
      ASSIGN_OR_RETURN(nlohmann::json description, ReadItem(conn_));
      ASSIGN_OR_RETURN(layout_, ReadDescription<R>(description));
    }
    ASSIGN_OR_RETURN(nlohmann::json value, ReadItem(conn_));
    return DecodeValue<R>(value, *layout_);
  }

 private:
  Conn& conn_;
  std::optional<Layout> layout_;  // once the description is read
};

}  // namespace common
