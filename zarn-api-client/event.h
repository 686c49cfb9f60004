// Event: one entry on the service's timeline (a restart, a failover, a stale action, ...), and
// EventCreator, the seam through which any part of the agent posts one.
//
//   api::Event e{.Start = now, .UUID = uuid::Rand(), .Host = hostId, .Type = "Stale Action",
//                .Level = "warn", .Message = text};
//   if (auto s = creator.Create(e); !s) logging::Warnf("failed to send: {}", s.error().Message());
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "zarn-core/base/result.h"

namespace api {

// Event is a plain record; its JSON form is the service's wire contract.
struct Event {
  uint32_t Start = 0;      // "start": Unix seconds
  std::string UUID{};      // "uuid": 32 lower-case hexadecimal digits
  uint64_t Host = 0;       // "host": the host ID it belongs to
  std::string Type{};      // "type"
  std::string Category{};  // "category", left out when empty
  std::string Group{};     // "group"
  std::string Metric{};    // "metric": the metric it relates to
  double Duration = 0;     // "duration"
  std::string Level{};     // "level": severity text
  double Score = 0;        // "score"
  uint64_t Digest = 0;     // "digest": a related query ID, written as a decimal string
  std::string Message{};   // "message"
  std::string Meta{};      // "meta": extra data, typically JSON text
  std::string Action{};    // "action", left out when empty
  uint32_t Alert = 0;      // "alert", left out when 0
  bool Internal = false;   // "internal", left out when false
  bool Resolved = false;   // "resolved", left out when false: the event ends an earlier one

  friend bool operator==(const Event&, const Event&) = default;
};

// The wire form (conventions: records_codec.h). from_json throws DecodeError; use Decode.
void to_json(nlohmann::json& j, const Event& e);
void from_json(const nlohmann::json& j, Event& e);

// EventCreator posts events to the service. Implementations are thread-safe.
class EventCreator {
 public:
  virtual ~EventCreator() = default;

  // Create posts one event; the error says why it was not accepted. An empty Group is set to
  // "system" in the caller's record before the event is sent.
  virtual base::Status Create(Event& event) = 0;
};

}  // namespace api
