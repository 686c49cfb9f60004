// The registry's parameter store: the SSM Parameter Store read by path.
//
//   cfg.SetParameterStoreFactory(aws::NewParameterStore);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zarn-agents/aws/aws.h"
#include "zarn-core/task/clock.h"
#include "zarn-config/parameter_store.h"

namespace aws {

// SsmParameterStore reads parameters with GetParametersByPath (one level, decrypted), page by
// page, as config::ParameterStore describes. Values are never logged: they may be secrets.
//
// A read that fails for a reason that may pass (no answer, a 5xx or throttled answer after the
// session's own retries, an answer that is no parameter list, credentials that cannot be had) is
// tried again with a growing pause until it succeeds: the options the store holds must not be
// replaced by defaults, so the start waits for them. The first failure is logged, then a summary
// while it lasts, and the recovery. A refusal of the service (another 4xx) is returned at once.
struct ParameterStoreRetry {
  std::chrono::milliseconds first{1000};  // the first pause; it doubles with each failure
  std::chrono::milliseconds longest{60000};
  task::Clock* clock = &task::RealClock();
};

class SsmParameterStore final : public config::ParameterStore {
 public:
  explicit SsmParameterStore(Session session, ParameterStoreRetry retry = {})
      : session_(std::move(session)), retry_(retry) {}
  base::Result<std::map<std::string, std::string>> ReadParameters(const std::vector<std::string>& prefixes) override;

 private:
  base::Result<std::map<std::string, std::string>> readOnce(const std::vector<std::string>& prefixes);

  Session session_;
  const ParameterStoreRetry retry_;
};

// NewParameterStore is the factory the registry takes: a store over the default session.
base::Result<std::unique_ptr<config::ParameterStore>> NewParameterStore();

}  // namespace aws
