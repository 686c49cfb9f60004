/*
 * Fetches the tags of an EC2 or RDS instance at a fixed period and sends them on as additions.
 * Each entry point looks up the instance's identity once, then gives monitor a function that
 * fetches the tags, which monitor calls on every tick. The functions capture locals by reference,
 * which holds because monitor returns before they go out of scope. It ends when the ticks end, the
 * receiver takes no more, or too many fetches fail in a row.
 */
#include "zarn-agents/aws/tags/monitor.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "zarn-log/log.h"

namespace aws::tags {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// The two services name their elements differently, hence the parameters. A missing list gives no
// tags, and a missing key or value gives an empty string.
CloudTags xmlTags(const pugi::xml_node& list, const char* element, const char* key, const char* value) {
  CloudTags out;
  for (const pugi::xml_node& t : list.children(element))
    out.emplace_back(t.child(key).text().get(), t.child(value).text().get());
  return out;
}

}  // namespace

api::TagsPayload parseTags(const CloudTags& tags) {
  static const re2::RE2 kTag("^[0-9A-Za-z.,:_#-]+(?:=[0-9A-Za-z.,:_#-]+)??$");
  std::vector<api::Tag> kept;
  int skipped = 0;
  for (const auto& [key, value] : tags) {
    // The text always contains the "=", so a tag with an empty value becomes "env=" and is
    // skipped, as is one with a space, a slash or a second "=".
    const std::string text = key + "=" + value;
    if (re2::RE2::FullMatch(text, kTag)) {
      kept.push_back({key, value});
    } else {
      logging::Warnf("tag {} skipped", text);
      ++skipped;
    }
  }
  if (skipped > 0) logging::Printf("total tag(s) skipped: {}", skipped);
  return {.Additions = std::move(kept)};
}

void monitor(::tags::Source& out, polytick::Subscriber& sub, task::Duration period,
             const std::function<base::Result<CloudTags>()>& fetch) {
  // Whole seconds, at least one: a period of 500 ms would otherwise become 0.
  const int64_t ticks = std::max<int64_t>(1, duration_cast<seconds>(period).count());
  sub.SetPeriod(ticks, ticks - 1);  // the first tick at once
  int failures = 0;
  while (sub.C().Recv()) {
    base::Result<CloudTags> tags = fetch();
    if (!tags) {
      logging::Println("fetching EC2/RDS tags failed:", tags.error().Message());
      // Only failures in a row count, as a good fetch sets the count back to 0. After a failure
      // the next try waits for the next tick.
      if (++failures >= kMaxFailures) {
        logging::Warnf("EC2/RDS tags monitor: maximum error reattempts reached[{}]. Exiting.", kMaxFailures);
        return;
      }
      continue;
    }
    failures = 0;
    if (!out.Send(parseTags(*tags))) return;
  }
}

void MonitorEC2Tags(::tags::Source& out, polytick::Subscriber& sub, task::Duration period, Metadata& metadata) {
  host::InstanceIdentityDocument doc;
  if (base::Status s = host::GetInstanceIdentity(doc, metadata); !s) {
    logging::Printf("EC2 GetInstanceIdentity failed: {}", s.error().Message());
    return;
  }
  const Session session({.region = doc.region, .credentials = SharedCredentials()});
  monitor(out, sub, period, [&]() -> base::Result<CloudTags> {
    CloudTags all;
    std::string token;
    for (;;) {
      Params p{{"Filter.1.Name", "resource-id"}, {"Filter.1.Value.1", doc.instanceId}};
      if (!token.empty()) p["NextToken"] = token;
      // An error on any page gives up the whole fetch, so a partial list is not sent.
      ASSIGN_OR_RETURN(pugi::xml_document answer, session.Query(kEc2, "DescribeTags", p));
      const pugi::xml_node root = answer.document_element();
      CloudTags page = xmlTags(root.child("tagSet"), "item", "key", "value");
      all.insert(all.end(), page.begin(), page.end());
      const std::string next = root.child("nextToken").text().get();
      // A repeated token also ends the loop, which would otherwise ask for the same page for ever.
      if (next.empty() || next == token) return all;
      token = next;
    }
  });
}

void MonitorRDSTags(::tags::Source& out, polytick::Subscriber& sub, task::Duration period, const RdsTagSettings& s) {
  // Reports a failed start to the check-ins, the log and, if set, the feature; checkins is used
  // without a test and must not be null.
  const auto fail = [&](const base::Error& e) {
    const std::string text = fmt::format("Cloud tags enabled but failed to initialize: {}", e.Message());
    s.checkins->Update("MonitorRDSTags", checkin::kError, text);
    logging::Warnln(text);
    if (s.feature)
      s.feature->SetStateExtra(features::ServiceState::kFailed, features::ServiceStateSeverity::kError, text);
  };
  base::Result<host::AWSHostInfo> info = host::GetRDSHostInfo(s.creds, s.lookup);
  if (!info) return fail(info.error());
  const Session session(
      {.region = info->Region.empty() ? RegionFromEnvironment() : info->Region, .credentials = SharedCredentials()});
  // Asked only for the account number, which the ARN needs.
  base::Result<pugi::xml_document> identity = session.Query(kSts, "GetCallerIdentity", {});
  if (!identity) return fail(identity.error());
  const std::string account = XmlText(identity->document_element(), "GetCallerIdentityResult/Account");
  if (info->Region.empty()) {
    logging::Printf("RDS instance {}", info->Instance);
  } else {
    logging::Printf("RDS instance {} at region {}", info->Instance, info->Region);
  }
  // Uses the session's region because info->Region may be empty. Region eu-west-1, account
  // 123456789012 and instance db1 give "arn:aws:rds:eu-west-1:123456789012:db:db1".
  const std::string arn = fmt::format("arn:aws:rds:{}:{}:db:{}", session.Region(), account, info->Instance);
  monitor(out, sub, period, [&]() -> base::Result<CloudTags> {
    ASSIGN_OR_RETURN(pugi::xml_document answer, session.Query(kRds, "ListTagsForResource", {{"ResourceName", arn}}));
    return xmlTags(answer.document_element().child("ListTagsForResourceResult").child("TagList"), "Tag", "Key",
                   "Value");
  });
}

}  // namespace aws::tags
