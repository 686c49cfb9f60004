// ParameterStore is the registry's view of a remote parameter store (the AWS SSM Parameter
// Store): one read of every parameter under a list of path prefixes. The registry takes a
// factory for it, so the cloud client stays outside this library and tests use a fake.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zarn-core/base/result.h"

namespace config {

class ParameterStore {
 public:
  virtual ~ParameterStore() = default;

  // ReadParameters returns the parameters directly under each prefix, keyed by option name.
  // For each prefix in order, "/" is appended when it does not end with one, and every page of
  // parameters under that path is read with decryption on, following the continuation token
  // until it is empty or repeats the one just sent. A parameter whose name is no longer than
  // the path is skipped; its key is the name without the path (the whole name when it does not
  // begin with it). The first value found for a key wins, across all prefixes. A request error
  // or an empty response (an unexpected end of data) fails the whole read.
  virtual base::Result<std::map<std::string, std::string>> ReadParameters(const std::vector<std::string>& prefixes) = 0;
};

// ParameterStoreFactory creates the client from the process's default cloud session; a session
// that cannot be created is an error.
using ParameterStoreFactory = std::function<base::Result<std::unique_ptr<ParameterStore>>()>;

}  // namespace config
