/*
 * Collects variables arriving on a channel into one batch and reports it to the API for a host
 * once arrivals settle. SendVarsToAPI loops over the channel and a ticker subscription: each map
 * goes through LastValues::Take into the sender's batch and pushes the next tick back, and a tick
 * triggers Send. A failed batch is kept for the next tick, and a delivered one silences the ticker
 * until something new arrives.
 */
#include "zarn-agents/sendstuff/send_vars.h"

#include <random>

#include <fmt/format.h>

#include "zarn-core/base/gotext.h"
#include "zarn-core/task/select.h"
#include "zarn-log/log.h"

namespace sendstuff {

ReportFunc ReportWith(api::HostsService& hosts) {
  // Holds hosts by reference, so the service must outlive the returned function.
  return [&hosts](uint64_t host, const api::StringMap& variables) { return hosts.ReportVariables(host, variables); };
}

int64_t DrawSpread() {
  // One generator per thread, so concurrent draws need no lock.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, kSpreadRange - 1)(generator);
}

// A name not seen before is taken even with onlyChanged. After {a=1}, a call with {a=1, b=2} and
// onlyChanged takes b alone and returns 1. Values count as known once taken, before delivery, so
// the caller must keep the batch until it is sent.
size_t LastValues::Take(const api::StringMap& vars, bool onlyChanged, api::StringMap& batch) {
  base::MutexLock lock(mu_);
  size_t taken = 0;
  for (const auto& [name, value] : vars) {
    auto [last, inserted] = values_.try_emplace(name, value);
    if (!inserted) {
      if (onlyChanged && last->second == value) continue;
      last->second = value;
    }
    batch.insert_or_assign(name, value);
    ++taken;
  }
  return taken;
}

VarsSender::VarsSender(uint64_t hostId, polytick::Subscriber& sub, checkin::State& state, bool onlyChanged,
                       const Env& env)
    : hostId_(hostId), sub_(sub), state_(state), onlyChanged_(onlyChanged), env_(env) {}

void VarsSender::Add(const api::StringMap& vars) {
  // Take runs first, so values still join the batch once the postponements are used up; the
  // pending tick then stays put, and steady changes cannot delay delivery forever.
  if (env_.lastValues->Take(vars, onlyChanged_, batch_) == 0 || changes_ >= kMaxPostponements) return;
  if (changes_ == kMaxPostponements - 1 && !hammered_) {
    if (batch_.size() >= kHammeredListLimit) {
      logging::Printf("SendVarsToAPI hammered by {} vars", batch_.size());
    } else {
      logging::Printf("SendVarsToAPI hammered by {}", base::FormatMap(batch_));
    }
    hammered_ = true;
  }
  // The phase makes the next delivery kSendDelay ticks from now; the period spreads the
  // retries of many agents that fail together.
  const int64_t period = kBasePeriod + env_.draw();
  sub_.SetPeriod(period, period - kSendDelay);
  ++changes_;
}

bool VarsSender::Send() {
  if (!batch_.empty()) {
    logging::Printf("sending {} variables to API", batch_.size());
    const api::Reply reply = env_.report(hostId_, batch_);
    std::string failure;
    if (!reply.status) {
      failure = reply.status.error().Message();
    } else if (reply.UnexpectedStatus()) {
      failure = fmt::format("{} {}", reply.response->StatusCode(), reply.response->Status());
    }
    if (!failure.empty()) {
      state_.Error(failure);
      logging::Warnln("error sending variables:", failure);
      // The batch and period stay, so the next tick retries, and new changes may postpone that
      // retry again.
      changes_ = 0;
      return false;
    }
  }
  sub_.SetPeriod(0, 0);
  state_.Ok();
  batch_.clear();
  changes_ = 0;
  return true;
}

void SendVarsToAPI(task::Chan<api::StringMap>& vars, api::HostsService& hosts, uint64_t hostId,
                   polytick::Ticker& ticker, bool onlyChanged, checkin::Registry& checkins, LastValues& lastValues) {
  const Env env{.report = ReportWith(hosts), .checkins = &checkins, .lastValues = &lastValues, .draw = DrawSpread};
  SendVarsToAPI(vars, hostId, ticker, onlyChanged, env);
}

void SendVarsToAPI(task::Chan<api::StringMap>& vars, uint64_t hostId, polytick::Ticker& ticker, bool onlyChanged,
                   const Env& env) {
  std::unique_ptr<polytick::Subscriber> sub = ticker.Subscribe(std::string(kSendVarsName));
  sub->SetPeriod(0, 0);  // no ticks until there is something to send
  task::Chan<task::TimePoint>& ticks = sub->C();
  std::shared_ptr<checkin::State> state =
      env.checkins->StartWithTimeout(std::string(kSendVarsName), checkin::Duration::zero());
  checkin::Run(*state, [&] {
    VarsSender sender(hostId, *sub, *state, onlyChanged, env);
    bool varsOpen = true;
    for (;;) {
      bool ticked;
      if (varsOpen) {
        auto r = task::Select(task::OnRecv(vars), task::OnRecv(ticks));
        if (r.index == 0) {
          if (r.closed) {
            // A closed channel would be ready at every Select, so from here on only ticks are
            // awaited.
            varsOpen = false;
            if (sender.Unsent() == 0) return;
          } else {
            sender.Add(r.Received<0>());
          }
          continue;
        }
        ticked = !r.closed;
      } else {
        ticked = ticks.Recv().has_value();
      }
      if (!ticked) break;
      // With the input closed, the first successful send ends the loop; a failure waits for
      // another tick.
      if (sender.Send() && !varsOpen) return;
    }
    if (sender.Unsent() > 0) logging::Warnln("exiting SendVarsToAPI with", sender.Unsent(), "unsent variables");
  });
}

}  // namespace sendstuff
