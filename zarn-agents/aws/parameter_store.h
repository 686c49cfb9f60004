// The registry's parameter store: the SSM Parameter Store read by path.
//
//   cfg.SetParameterStoreFactory(aws::NewParameterStore);
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zarn-agents/aws/aws.h"
#include "zarn-config/parameter_store.h"

namespace aws {

// SsmParameterStore reads parameters with GetParametersByPath (one level, decrypted), page by
// page, as config::ParameterStore describes. Values are never logged: they may be secrets.
class SsmParameterStore final : public config::ParameterStore {
 public:
  explicit SsmParameterStore(Session session) : session_(std::move(session)) {}
  base::Result<std::map<std::string, std::string>> ReadParameters(const std::vector<std::string>& prefixes) override;

 private:
  Session session_;
};

// NewParameterStore is the factory the registry takes: a store over the default session.
base::Result<std::unique_ptr<config::ParameterStore>> NewParameterStore();

}  // namespace aws
