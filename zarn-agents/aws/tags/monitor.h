// The cloud tag monitors: the tags of the EC2 instance the agent runs on, or of the RDS instance
// it watches, read once a period and handed to the tag syncer as one of its sources.
//
//   std::shared_ptr<tags::Source> source = syncer->AddSource("CloudTags");
//   aws::tags::MonitorRDSTags(*source, *sub, std::chrono::minutes(30), {.creds = creds, .checkins = &checkins});
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "zarn-agents/aws/aws.h"
#include "zarn-agents/aws/host/host.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/features/features.h"
#include "zarn-agents/tags/syncer.h"
#include "zarn-core/polytick/polytick.h"

namespace aws::tags {

using CloudTags = std::vector<std::pair<std::string, std::string>>;

// A monitor gives up after this many failures in a row.
inline constexpr int kMaxFailures = 3;

// parseTags keeps the tags whose "key=value" text is made of ASCII letters, digits and
// ".,:_#-" and logs the others.
api::TagsPayload parseTags(const CloudTags& tags);

// monitor fetches tags on the first tick and then once a period, puts each success on `out`
// and ends after kMaxFailures failures in a row or when the ticks end.
void monitor(::tags::Source& out, polytick::Subscriber& sub, task::Duration period,
             const std::function<base::Result<CloudTags>()>& fetch);

// MonitorEC2Tags reads the tags of this EC2 instance with DescribeTags.
void MonitorEC2Tags(::tags::Source& out, polytick::Subscriber& sub, task::Duration period, Metadata& metadata);

struct RdsTagSettings {
  std::map<std::string, std::string, std::less<>> creds{};
  std::shared_ptr<features::Feature> feature{};  // optional
  checkin::Registry* checkins = nullptr;         // required
  host::CnameLookup lookup = host::SystemCnameLookup;
};

// MonitorRDSTags reads the tags of the monitored RDS instance with ListTagsForResource.
void MonitorRDSTags(::tags::Source& out, polytick::Subscriber& sub, task::Duration period, const RdsTagSettings& s);

}  // namespace aws::tags
