// The MySQL front of the digest normaliser: digests with the flag word of the settings it is
// given (the agent's one, made by the start-up).
//
//   digest::Output out = digest::mysql::Digest(normaliser, sampleText);
//   if (out.verb.empty()) return;  // not a statement
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zarn-core/digest/digest.h"

namespace digest::mysql {

// Digest normalises `text` with the flags and settings of `settings`. Thread-safe.
Output Digest(const Settings& settings, std::string_view text, std::span<const std::string> delimiters = {});

// TweakedDigest normalises with (settings' flags | set) & ~clear; EXPLAIN passes
// set = kNoLengthLimit so that it classifies the whole statement.
Output TweakedDigest(const Settings& settings, std::string_view text, uint32_t set, uint32_t clear);

// QueryTextMayContainSensitiveData: a SET with "password", an ALTER with "alter user" or a
// CREATE with "create user" in its digest; callers then drop the sample text.
bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest);

}  // namespace digest::mysql
