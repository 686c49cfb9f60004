/*
 * Forwards to the normaliser with the flag word of the given settings, and flags statements about
 * passwords or accounts by pairing the verb with a lower-case phrase in the digest.
 */
#include "zarn-core/digest/mysql/mysql.h"

namespace digest::mysql {

Output Digest(const Settings& settings, std::string_view text, std::span<const std::string> delimiters) {
  return digest::Digest(text, settings.Flags(), delimiters, settings);
}

Output TweakedDigest(const Settings& settings, std::string_view text, uint32_t set, uint32_t clear) {
  // The clear mask is applied last, so a bit in both words ends up off.
  return digest::Digest(text, (settings.Flags() | set) & ~clear, {}, settings);
}

bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest) {
  auto has = [&](std::string_view s) { return digest.find(s) != std::string_view::npos; };
  return (verb == "set" && has("password")) || (verb == "alter" && has("alter user")) ||
         (verb == "create" && has("create user"));
}

}  // namespace digest::mysql
