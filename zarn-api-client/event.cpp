/*
 * Converts Event records to and from JSON through one table that pairs each key with a member, so
 * writing and reading cannot drift apart in key names or options.
 */
#include "zarn-api-client/event.h"

#include "zarn-api-client/records_codec.h"

namespace api {

namespace {

using codec::F;
using codec::kAsString;
using codec::kOmitEmpty;

// A new member left out of this table still compiles and counts in operator==, but is neither
// written nor read.
constexpr auto kEventFields = std::tuple{
    F("start", &Event::Start),
    F("uuid", &Event::UUID),
    F("host", &Event::Host),
    F("type", &Event::Type),
    F("category", &Event::Category, kOmitEmpty),
    F("group", &Event::Group),
    F("metric", &Event::Metric),
    F("duration", &Event::Duration),
    F("level", &Event::Level),
    F("score", &Event::Score),
    F("digest", &Event::Digest, kAsString),
    F("message", &Event::Message),
    F("meta", &Event::Meta),
    F("action", &Event::Action, kOmitEmpty),
    F("alert", &Event::Alert, kOmitEmpty),
    F("internal", &Event::Internal, kOmitEmpty),
    F("resolved", &Event::Resolved, kOmitEmpty),
};

}  // namespace

void to_json(nlohmann::json& j, const Event& e) { codec::WriteFields(j, e, kEventFields); }
void from_json(const nlohmann::json& j, Event& e) { codec::ReadFields(j, e, kEventFields); }

}  // namespace api
