// MetricAgentData: what this agent tells the companion agent on the same host over the
// companion link: a server variable's value, or a connection record (which client address
// belongs to which connection, user, schema and query).
//
//   serverInfo.TrySend(ConninfoRecord("10.0.0.7:51234", {.connectionId = "42", .user = "app",
//                                                         .schema = "shop", .queryId = q, .runSeconds = 3}));
//   Conninfo c = DecodeConninfo(record);   // on the receiving side
#pragma once

#include <cstdint>
#include <string>

namespace common {

enum class MetricAgentDataType : uint8_t {
  kVariable = 1,    // Name: the variable, Value: its value
  kConnection = 2,  // Name: the client address, Value: the connection's five lines
};

struct MetricAgentData {
  MetricAgentDataType Type = MetricAgentDataType::kVariable;
  std::string Name{};
  std::string Value{};
  friend bool operator==(const MetricAgentData&, const MetricAgentData&) = default;
};

// Conninfo is a connection record's content. `client` is the record's Name: the client's IP,
// ":" and port, an IPv6 address in brackets.
struct Conninfo {
  std::string connectionId;
  std::string client;
  std::string user;
  std::string schema;
  uint64_t queryId = 0;
  uint32_t runSeconds = 0;
  friend bool operator==(const Conninfo&, const Conninfo&) = default;
};

// ConninfoRecord makes the connection record for `c` (its `client` is the record's Name): the
// value holds the connection id, user, schema, query identifier and run time, in decimal,
// separated by line feeds.
MetricAgentData ConninfoRecord(const Conninfo& c);

// DecodeConninfo reads a connection record back. Anything else, and a value that is not exactly
// five lines with a non-empty connection id, an unsigned 64-bit query identifier and a run time
// that is a non-negative 32-bit number, gives an empty Conninfo.
Conninfo DecodeConninfo(const MetricAgentData& d);

// IsConninfoImportant: the record's decoded run time is not 0.
bool IsConninfoImportant(const MetricAgentData& d);

// DecodeConninfoHost gives a connection record's client address; "" for other records.
std::string DecodeConninfoHost(const MetricAgentData& d);

}  // namespace common
