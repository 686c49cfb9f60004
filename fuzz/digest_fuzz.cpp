// libFuzzer target for the digest normaliser: any byte sequence is valid input. The first byte
// picks the flag set and the length limit; the rest is the statement. Checks that the digest
// stays within the limit, that the scan never reads or writes outside the text (the sanitizers
// watch) and that the result does not depend on earlier calls.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zarn-core/digest/digest.h"

namespace {

const digest::Settings& settings(int which) {
  static digest::Settings s[2];
  static const bool init = [] {
    s[0].SetMaxLength(64);
    s[1].SetMaxLength(64);
    const std::string triggers[] = {"select", "x"};
    s[1].SetDigestFlagTriggers(digest::kStripSelectColumns | digest::kCollapseTables, triggers);
    const std::string stop[] = {"where"};
    s[1].SetStopwords(stop);
    return true;
  }();
  (void)init;
  return s[which];
}

constexpr uint32_t kFlagChoices[] = {
    digest::kMySQL,
    digest::kMySQL | digest::kNoLengthLimit,
    digest::kCollectComments,
    digest::kMySQL | digest::kStripSelectColumns | digest::kStripUpdateColumns,
    digest::kMySQL | digest::kStripInsertColumns | digest::kTruncateMultiStatements,
    digest::kMySQL | digest::kCollapseTables | digest::kCollapseWhere,
    digest::kMySQL | digest::kStripCase | digest::kKeepHexInNames,
    0x1FFFFE2u & ~digest::kNoLengthLimit,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const uint32_t flags =
      kFlagChoices[pick % 8] | (pick & 0x80 ? digest::kDigestTagNames | digest::kDigestTagValues : 0);
  const digest::Settings& s = settings((pick >> 3) & 1);
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  const digest::Output out = digest::Digest(text, flags, {}, s);
  if (!(flags & digest::kNoLengthLimit) && out.digest.size() > s.MaxLength()) std::abort();
  // The normaliser reuses a per-thread working copy: a read past the part it copied would see
  // an earlier call's bytes, so a call after a different long text must give the same digest.
  static const std::string other(4200, 'x');
  (void)digest::Digest(other, digest::kMySQL | digest::kNoLengthLimit, {}, s);
  if (digest::Digest(text, flags, {}, s).digest != out.digest) std::abort();
  (void)digest::GetVerb(out.digest);
  return 0;
}
