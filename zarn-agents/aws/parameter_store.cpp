#include "zarn-agents/aws/parameter_store.h"

#include <fmt/format.h>

namespace aws {

using json = nlohmann::json;

base::Result<std::map<std::string, std::string>> SsmParameterStore::ReadParameters(
    const std::vector<std::string>& prefixes) {
  std::map<std::string, std::string> values;
  for (const std::string& prefix : prefixes) {
    const std::string path = prefix.ends_with('/') ? prefix : prefix + "/";
    std::string token;
    for (;;) {
      json request = {{"Path", path}, {"WithDecryption", true}, {"Recursive", false}};
      if (!token.empty()) request["NextToken"] = token;
      base::Result<json> page = session_.Json(kSsm, "GetParametersByPath", request);
      if (!page) return base::Err(page.error().Wrap(fmt::format("parameter store path {}", path)));
      if (page->empty()) return base::Err(fmt::format("parameter store path {}: unexpected end of JSON input", path));
      if (page->contains("Parameters") && (*page)["Parameters"].is_array()) {
        for (const json& p : (*page)["Parameters"]) {
          if (!p.is_object() || !p.contains("Name") || !p["Name"].is_string()) continue;
          const std::string name = p["Name"].get<std::string>();
          if (name.size() <= path.size()) continue;
          const std::string key = name.starts_with(path) ? name.substr(path.size()) : name;
          const std::string value = p.contains("Value") && p["Value"].is_string() ? p["Value"].get<std::string>() : "";
          values.emplace(key, value);  // the first value found wins
        }
      }
      const std::string next = page->contains("NextToken") && (*page)["NextToken"].is_string()
                                   ? (*page)["NextToken"].get<std::string>()
                                   : std::string();
      if (next.empty() || next == token) break;
      token = next;
    }
  }
  return values;
}

base::Result<std::unique_ptr<config::ParameterStore>> NewParameterStore() {
  ASSIGN_OR_RETURN(Session session, NewSession());
  return std::make_unique<SsmParameterStore>(std::move(session));
}

}  // namespace aws
