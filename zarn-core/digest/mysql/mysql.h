// The MySQL front of the digest normaliser: digests with the process-wide flag word.
//
//   digest::Output out = digest::mysql::Digest(sampleText);
//   if (out.verb.empty()) return;  // not a statement
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zarn-core/digest/digest.h"

namespace digest::mysql {

// Digest normalises `text` with the process-wide flags and settings. Thread-safe.
Output Digest(std::string_view text, std::span<const std::string> delimiters = {});

// TweakedDigest normalises with (process flags | set) & ~clear; EXPLAIN passes
// set = kNoLengthLimit so that it classifies the whole statement.
Output TweakedDigest(std::string_view text, uint32_t set, uint32_t clear);

// QueryTextMayContainSensitiveData: a SET with "password", an ALTER with "alter user" or a
// CREATE with "create user" in its digest; callers then drop the sample text.
bool QueryTextMayContainSensitiveData(std::string_view verb, std::string_view digest);

}  // namespace digest::mysql
