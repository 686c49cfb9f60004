// Host tags: the syncer merges the tag sets of several sources (the host-tags option, the cloud
// tag monitor, the schema names) and publishes the result to the service about once a minute,
// when it changed.
//
//   auto syncer = tags::NewSyncer(hostId, oneSec->Subscribe("TagSyncer"), tags::ModifyWith(hosts), "merge");
//   std::shared_ptr<tags::Source> source = syncer->AddSource("HostTags");
//   source->Send(api::TagsPayload{.Additions = std::vector<api::Tag>{{"env", ""}}});
//   source->Close();                                // the source's tags stay
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-api-client/services.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/polytick/polytick.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/task.h"

namespace tags {

// A source puts its complete tag set here whenever it has one; closing it ends the source.
using Source = task::Chan<api::TagsPayload>;

// ModifyFunc publishes tags of a host. Must be thread-safe.
using ModifyFunc = std::function<api::Reply(uint64_t host, const api::TagsPayload& payload)>;
ModifyFunc ModifyWith(api::HostsService& hosts);

// The ticks between two looks at whether the tags changed.
inline constexpr int64_t kSyncPeriod = 60;

// cleanupTagNameValue replaces every character of keys and values outside ASCII letters, digits
// and ".,:_#-" by "_", drops tags with an empty key and keeps, of equal keys, the value greatest
// in byte order. The result is sorted by key.
std::vector<api::Tag> cleanupTagNameValue(const std::vector<api::Tag>& tags);

// Syncer is the tag syncer's interface. Thread-safe.
class Syncer {
 public:
  // REQUIRES: the ticks have ended and every source is closed: destruction waits for their tasks.
  virtual ~Syncer() = default;
  // AddSource registers a source; a name given twice stops the agent.
  virtual std::shared_ptr<Source> AddSource(const std::string& name) = 0;
};

// NewSyncer returns the syncer and starts its task, which runs until `sub`'s ticks end. `mode`
// is "merge" (publish additions only) or "mirror" (wait for every source, then remove every
// other tag).
std::shared_ptr<Syncer> NewSyncer(uint64_t hostId, std::unique_ptr<polytick::Subscriber> sub, ModifyFunc modify,
                                  std::string mode);

}  // namespace tags
