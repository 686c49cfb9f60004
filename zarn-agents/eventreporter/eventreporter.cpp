#include "zarn-agents/eventreporter/eventreporter.h"

#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "robustly/robustly.h"
#include "zarn-core/polytick/polytick.h"
#include "zarn-core/task/select.h"
#include "zarn-core/task/task.h"
#include "zarn-log/log.h"

namespace eventreporter {

void Registry::RegisterCommon(std::string type) {
  base::MutexLock lock(mu_);
  common_.insert(std::move(type));
}

void Registry::RegisterDurable(std::string type) {
  base::MutexLock lock(mu_);
  durable_.insert(std::move(type));
}

bool Registry::IsCommon(std::string_view type) const {
  base::MutexLock lock(mu_);
  return common_.contains(type);
}

bool Registry::IsDurable(std::string_view type) const {
  base::MutexLock lock(mu_);
  return durable_.contains(type);
}

bool Registry::HasDurable() const {
  base::MutexLock lock(mu_);
  return !durable_.empty();
}

bool sendEventToAPI(api::EventCreator& client, api::Event& event) {
  if (base::Status sent = client.Create(event); !sent) {
    logging::Warnln("error sending event to API:", sent.error().Message());
    return false;
  }
  logging::Printf("created event {}/{} ({})", event.UUID, event.Start, event.Type);
  return true;
}

namespace {

// scheduleEventDurable sends each event from `queue` at once and keeps the last one of each type
// that failed, sending the kept ones again every kRetryPeriod until delivered. Ends once `queue`
// is closed and drained; what is still kept then is given up.
void scheduleEventDurable(api::EventCreator& client, task::Chan<api::Event>& queue, task::Clock& clock) {
  std::shared_ptr<polytick::Ticker> ticker = polytick::New(kRetryPeriod, -kRetryPeriod, clock);
  std::unique_ptr<polytick::Subscriber> sub = ticker->Subscribe("scheduleEventDurable");
  std::map<std::string, api::Event, std::less<>> failed;  // by type
  for (;;) {
    auto r = task::Select(task::OnRecv(queue), task::OnRecv(sub->C()));
    if (r.closed) break;  // the queue; the ticker's closes only after the Stop below
    if (r.index == 0) {
      api::Event& event = r.Received<0>();
      if (!sendEventToAPI(client, event)) failed.insert_or_assign(event.Type, std::move(event));
      continue;
    }
    for (auto it = failed.begin(); it != failed.end();) {
      it = sendEventToAPI(client, it->second) ? failed.erase(it) : std::next(it);
    }
  }
  ticker->Stop();
}

// RetryTask runs scheduleEventDurable on a queue of one; destroying it closes the queue and
// waits for the task, also when the reporter leaves by a fault.
class RetryTask {
 public:
  RetryTask(api::EventCreator& client, task::Clock& clock)
      : task_(robustly::Go("scheduleEventDurable", robustly::OnFault::kExit,
                           [this, c = &client, k = &clock] { scheduleEventDurable(*c, queue_, *k); })) {}
  RetryTask(const RetryTask&) = delete;
  RetryTask& operator=(const RetryTask&) = delete;
  ~RetryTask() {
    queue_.Close();
    task_.Join();
  }

  // Send hands `event` over, waiting for room.
  void Send(api::Event event) { queue_.Send(std::move(event)); }

 private:
  task::Chan<api::Event> queue_{1};
  task::Task task_;  // declared last: started once the queue exists
};

// Report is one common type's state: the event waiting for the next tick and when the type was
// last sent.
struct Report {
  std::optional<api::Event> pending;
  task::TimePoint lastSent{};
};

class Reporter {
 public:
  Reporter(api::EventCreator& client, Registry& registry, task::Clock& clock) : client_(client), registry_(registry) {
    if (registry.HasDurable()) retry_.emplace(client, clock);
  }

  void Arrived(api::Event event) {
    if (registry_.IsCommon(event.Type)) {
      std::string type = event.Type;
      reports_[std::move(type)].pending = std::move(event);
    } else if (registry_.IsDurable(event.Type)) {
      if (!retry_) logging::Panic("Event registered after ReportEvents");
      retry_->Send(std::move(event));
    } else {
      sendEventToAPI(client_, event);
    }
  }

  void Tick(task::TimePoint t, task::Duration resendPeriod) {
    for (auto& [type, report] : reports_) {
      if (!report.pending) continue;
      if (t - report.lastSent > resendPeriod) {
        send(std::move(*report.pending));
        report.lastSent = t;
      }
      report.pending.reset();
    }
  }

  // Flush sends every pending event, whatever the period.
  void Flush() {
    for (auto& [type, report] : reports_) {
      if (report.pending) send(std::move(*report.pending));
      report.pending.reset();
    }
  }

 private:
  void send(api::Event event) {
    if (retry_ && registry_.IsDurable(event.Type)) {
      retry_->Send(std::move(event));
    } else {
      sendEventToAPI(client_, event);
    }
  }

  api::EventCreator& client_;
  Registry& registry_;
  std::map<std::string, Report, std::less<>> reports_;  // by common type
  std::optional<RetryTask> retry_;                      // only when a durable type was registered at the start
};

}  // namespace

void ReportEvents(api::EventCreator& client, task::Chan<api::Event>& events, task::Chan<task::TimePoint>& ticks,
                  task::Duration resendPeriod, task::Notice* done, Registry& registry, task::Clock& clock) {
  {
    Reporter reporter(client, registry, clock);
    bool reading = true;  // `events` is open
    for (;;) {
      std::optional<task::TimePoint> tick;
      if (reading) {
        auto r = task::Select(task::OnRecv(events), task::OnRecv(ticks));
        if (r.index == 0) {
          if (r.closed) {
            reading = false;
          } else {
            reporter.Arrived(std::move(r.Received<0>()));
          }
          continue;
        }
        if (!r.closed) tick = r.Received<1>();
      } else {
        tick = ticks.Recv();
      }
      if (!tick) break;
      reporter.Tick(*tick, resendPeriod);
    }
    reporter.Flush();
  }  // the retry task has finished here
  if (done) done->Close();
}

}  // namespace eventreporter
