// The event reporter: the one task that delivers the agent's events to the service. Most events
// are posted as they come; events of a common type are coalesced and posted at most once per
// resend period; events of a durable type are retried until the service takes them.
//
//   eventreporter::Registry types;                           // owned by the event task
//   types.RegisterCommon("Database Connection Error");       // before the start
//   tasks.push_back(robustly::Go("sendEvents", robustly::OnFault::kRestart, [&] {
//     std::unique_ptr<polytick::Subscriber> sub = oneSec->Subscribe("sendEvents");
//     eventreporter::ReportEvents(a.api->Events, w.events, sub->C(), a.shared.event_resend_period,
//                                 nullptr, types);
//   }));
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <string_view>

#include "zarn-api-client/event.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"

namespace eventreporter {

// How often events of a durable type that could not be delivered are tried again.
inline constexpr std::chrono::seconds kRetryPeriod{60};

// Registry holds the event types the reporter treats specially. Types are registered during
// start-up, before the reporter starts. Thread-safe.
class Registry {
 public:
  // RegisterCommon: events of `type` are coalesced and sent at most once per resend period.
  void RegisterCommon(std::string type);
  // RegisterDurable: events of `type` are retried until delivered. A durable type must be
  // registered before the reporter starts when no other durable type was.
  void RegisterDurable(std::string type);

  bool IsCommon(std::string_view type) const;
  bool IsDurable(std::string_view type) const;
  bool HasDurable() const;

 private:
  mutable base::Mutex mu_;
  std::set<std::string, std::less<>> common_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> durable_ GUARDED_BY(mu_);
};

// ReportEvents delivers the events arriving on `events` until `ticks` closes, then sends every
// coalesced event still pending, waits for the retry task and closes `done` (when given).
//  - An event of a common type becomes its type's pending event, replacing an earlier one. At
//    each tick a pending event is sent when more than `resendPeriod` has passed since its type
//    was last sent, and dropped either way.
//  - An event of a durable type goes to the retry task, which sends it at once and, while that
//    fails, again every kRetryPeriod on `clock`; a later failed event replaces an earlier one of
//    its type. A durable event with no retry task running (its type was the first durable one
//    registered after the start) is a programming error that panics with "Event registered
//    after ReportEvents".
//  - Any other event is sent at once.
// A common type that is also durable is coalesced first and then retried. Failed deliveries of
// the other events are logged and not retried. After `events` closes only ticks are read.
// `registry`, owned by the caller, tells the special types; `done` may be null.
void ReportEvents(api::EventCreator& client, task::Chan<api::Event>& events, task::Chan<task::TimePoint>& ticks,
                  task::Duration resendPeriod, task::Notice* done, Registry& registry,
                  task::Clock& clock = task::RealClock());

// sendEventToAPI posts `event` and logs the outcome: "created event <uuid>/<start> (<type>)" at
// INFO, or "error sending event to API: <error>" at WARN. True when the service took it.
bool sendEventToAPI(api::EventCreator& client, api::Event& event);

}  // namespace eventreporter
