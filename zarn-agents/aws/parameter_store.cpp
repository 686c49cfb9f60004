/*
 * Reads configuration values stored under path prefixes in the AWS parameter store. ReadParameters
 * repeats readOnce until it succeeds or the service refuses for good, so it can block without
 * limit. readOnce collects the pages of each prefix into one map and drops that map on any error,
 * so a new attempt starts again from the first prefix.
 */
#include "zarn-agents/aws/parameter_store.h"

#include <algorithm>

#include <fmt/format.h>

#include "zarn-agents/common/current_error.h"

namespace aws {
namespace {

using json = nlohmann::json;

// refused tells whether the service turned the request down for good: a 4xx that is no request
// to slow down. Waiting does not change that answer; it needs the store's owner.
bool refused(const base::Error& e) {
  return e.Kind() == kErrorKind && e.Code() >= 400 && e.Code() < 500 && !IsThrottling(e);
}

}  // namespace

base::Result<std::map<std::string, std::string>> SsmParameterStore::ReadParameters(
    const std::vector<std::string>& prefixes) {
  common::CurrentError failing{.interval = common::kRepeatedErrorInterval, .clock = retry_.clock};
  // The pause doubles up to the longest one: from 1 s with a limit of 5 s it runs 1, 2, 4, 5, 5.
  // There is no limit on attempts.
  for (std::chrono::milliseconds pause = retry_.first;; pause = std::min(pause * 2, retry_.longest)) {
    base::Result<std::map<std::string, std::string>> values = readOnce(prefixes);
    // A refusal also ends the loop and goes to the caller as an error; the failing state is
    // cleared in both cases.
    if (values || refused(values.error())) {
      failing.Update(base::Status());
      return values;
    }
    failing.Update(common::SimpleCodedError{
        base::Error(fmt::format("{}; the start waits for it, trying again", values.error().Message())),
        values.error().Message()});
    retry_.clock->SleepFor(pause);
  }
}

base::Result<std::map<std::string, std::string>> SsmParameterStore::readOnce(const std::vector<std::string>& prefixes) {
  std::map<std::string, std::string> values;
  for (const std::string& prefix : prefixes) {
    // "/app" and "/app/" ask for the same path, and the slash keeps the key "port" from becoming
    // "/port".
    const std::string path = prefix.ends_with('/') ? prefix : prefix + "/";
    std::string token;
    for (;;) {
      json request = {{"Path", path}, {"WithDecryption", true}, {"Recursive", false}};
      if (!token.empty()) request["NextToken"] = token;
      base::Result<json> page = session_.Json(kSsm, "GetParametersByPath", request);
      if (!page) return base::Err(page.error().Wrap(fmt::format("parameter store path {}", path)));
      // A null, {} or [] answer counts as an error, which ReadParameters tries again.
      if (page->empty()) return base::Err(fmt::format("parameter store path {}: unexpected end of JSON input", path));
      if (page->contains("Parameters") && (*page)["Parameters"].is_array()) {
        for (const json& p : (*page)["Parameters"]) {
          if (!p.is_object() || !p.contains("Name") || !p["Name"].is_string()) continue;
          const std::string name = p["Name"].get<std::string>();
          // A name no longer than the path would leave no key.
          if (name.size() <= path.size()) continue;
          const std::string key = name.starts_with(path) ? name.substr(path.size()) : name;
          const std::string value = p.contains("Value") && p["Value"].is_string() ? p["Value"].get<std::string>() : "";
          // emplace keeps an existing entry, so earlier prefixes take precedence over later ones.
          values.emplace(key, value);  // the first value found wins
        }
      }
      const std::string next = page->contains("NextToken") && (*page)["NextToken"].is_string()
                                   ? (*page)["NextToken"].get<std::string>()
                                   : std::string();
      // A repeated token would fetch the same page again and again, so it ends the prefix like a
      // missing one.
      if (next.empty() || next == token) break;
      token = next;
    }
  }
  return values;
}

base::Result<std::unique_ptr<config::ParameterStore>> NewParameterStore() {
  // A session that cannot be made is returned as an error at once; the retries belong to
  // ReadParameters.
  ASSIGN_OR_RETURN(Session session, NewSession());
  return std::make_unique<SsmParameterStore>(std::move(session));
}

}  // namespace aws
