#include "zarn-api-client/event.h"

#include <string>

namespace api {

void to_json(nlohmann::json& j, const Event& e) {
  j = nlohmann::json{
      {"start", e.Start},       {"uuid", e.UUID},   {"host", e.Host},
      {"type", e.Type},         {"group", e.Group}, {"metric", e.Metric},
      {"duration", e.Duration}, {"level", e.Level}, {"score", e.Score},
      {"digest", std::to_string(e.Digest)},         {"message", e.Message},
      {"meta", e.Meta},
  };
  if (!e.Category.empty()) j["category"] = e.Category;
  if (!e.Action.empty()) j["action"] = e.Action;
  if (e.Alert != 0) j["alert"] = e.Alert;
  if (e.Internal) j["internal"] = true;
  if (e.Resolved) j["resolved"] = true;
}

}  // namespace api
