#include "zarn-core/digest/mysql/mysql.h"

namespace digest::mysql {

Output Digest(std::string text, std::span<const std::string> delimiters) {
  return digest::Digest(std::move(text), ProcessSettings().Flags(), delimiters);
}

Output TweakedDigest(std::string text, uint32_t set, uint32_t clear) {
  return digest::Digest(std::move(text), (ProcessSettings().Flags() | set) & ~clear);
}

bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest) {
  auto has = [&](std::string_view s) { return digest.find(s) != std::string_view::npos; };
  return (verb == "set" && has("password")) || (verb == "alter" && has("alter user")) ||
         (verb == "create" && has("create user"));
}

}  // namespace digest::mysql
