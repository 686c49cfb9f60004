/*
 * Maps the query, sample and deadlock records to and from JSON through one constant table per
 * record. The flags in a table decide the wire form: 64-bit IDs as decimal strings, raw text as
 * Base64, and empty values left out instead of written.
 */
#include "zarn-api-client/records_queries.h"

#include "zarn-api-client/records_codec.h"

namespace api {

namespace {

using codec::F;
using codec::kAsString;
using codec::kBase64;
using codec::kOmitEmpty;

constexpr auto kQueryFields = std::tuple{
    F("id", &Query::Id, kAsString), F("created", &Query::Created), F("type", &Query::Type),
    F("digest", &Query::Digest),    F("tags", &Query::Tags),
};

constexpr auto kRuleResultFields = std::tuple{
    F("id", &RuleResult::Id),
    F("message", &RuleResult::Message, kOmitEmpty),
};

constexpr auto kExplainErrorFields = std::tuple{
    F("code", &ExplainError::Code),
    F("codeStr", &ExplainError::CodeStr),
    F("message", &ExplainError::Message),
};

// Internal has no entry here, which keeps it off the wire; reading resets it to empty along with
// the rest of the record. Text goes through Base64 because a JSON string must be valid UTF-8,
// which sampled bytes need not be. FailedRules has no flag, so its key is present even when the
// value is null.
constexpr auto kQuerySampleFields = std::tuple{
    F("query", &QuerySample::Query, kAsString),
    F("db", &QuerySample::Database),
    F("user", &QuerySample::User),
    F("origin", &QuerySample::Origin),
    F("applicationName", &QuerySample::ApplicationName),
    F("host", &QuerySample::Host),
    F("ts", &QuerySample::Ts),
    F("latency", &QuerySample::Latency),
    F("text", &QuerySample::Text, kBase64),
    F("truncated", &QuerySample::Truncated),
    F("sampleerror", &QuerySample::SampleError, kOmitEmpty),
    F("samplewarnings", &QuerySample::SampleWarnings, kOmitEmpty),
    F("plan", &QuerySample::Plan, kOmitEmpty),
    F("FailedRules", &QuerySample::FailedRules),
    F("explainError", &QuerySample::ExplainError, kOmitEmpty),
    F("connectionId", &QuerySample::ConnectionId, kOmitEmpty),
    F("textEmptyReason", &QuerySample::TextEmptyReason, kOmitEmpty),
};

// The query ID is a plain JSON number here, unlike the decimal string in QuerySample; a string in
// this place is rejected.
constexpr auto kDeadlockSampleFields = std::tuple{
    F("query", &DeadlockSample::Query),
    F("text", &DeadlockSample::Text, kBase64),
};

// Queries and Samples are plain vectors, so an empty list and a missing key are the same thing:
// both read back as empty.
constexpr auto kDeadlockFields = std::tuple{
    F("id", &Deadlock::Id),
    F("host", &Deadlock::Host),
    F("ts", &Deadlock::Ts),
    F("hostType", &Deadlock::HostType),
    F("databaseName", &Deadlock::DatabaseName, kOmitEmpty),
    F("databaseVersion", &Deadlock::DatabaseVersion, kOmitEmpty),
    F("details", &Deadlock::Details, kBase64),
    F("queries", &Deadlock::Queries, kOmitEmpty),
    F("samples", &Deadlock::Samples, kOmitEmpty),
};

constexpr auto kWaitTypeExclusionsFields = std::tuple{F("data", &WaitTypeExclusions::Data)};

}  // namespace

API_RECORD_JSON(Query, kQueryFields)
API_RECORD_JSON(RuleResult, kRuleResultFields)
API_RECORD_JSON(ExplainError, kExplainErrorFields)
API_RECORD_JSON(QuerySample, kQuerySampleFields)
API_RECORD_JSON(DeadlockSample, kDeadlockSampleFields)
API_RECORD_JSON(Deadlock, kDeadlockFields)
API_RECORD_JSON(WaitTypeExclusions, kWaitTypeExclusionsFields)

}  // namespace api
