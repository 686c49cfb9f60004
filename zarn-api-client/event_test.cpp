/*
 * Pins the exact JSON text of an Event at two extremes, every field at its default and every field
 * set, so a changed key, option or number format fails here.
 */
#include "zarn-api-client/event.h"

#include <gtest/gtest.h>

namespace api {
namespace {

TEST(Event, WireFormLeavesOutEmptyOptionalKeysAndQuotesTheDigest) {
  const Event zero;
  // nlohmann::json keeps object keys sorted, so the expected text is alphabetical whatever the
  // order of the field table.
  EXPECT_EQ(nlohmann::json(zero).dump(),
            R"({"digest":"0","duration":0.0,"group":"","host":0,"level":"","message":"","meta":"",)"
            R"("metric":"","score":0.0,"start":0,"type":"","uuid":""})");

  // Digest is 2^64 - 1, the largest uint64_t. A reader that holds JSON numbers as doubles is exact
  // only up to 2^53, which the quoted form avoids.
  const Event full{.Start = 1700000000,
                   .UUID = "0123456789abcdef0123456789abcdef",
                   .Host = 42,
                   .Type = "Stale Action",
                   .Category = "c",
                   .Group = "system",
                   .Metric = "m",
                   .Duration = 1.5,
                   .Level = "warn",
                   .Score = 0.25,
                   .Digest = 18446744073709551615u,
                   .Message = "Action \"x\" stale after 1m0s",
                   .Meta = "{}",
                   .Action = "a",
                   .Alert = 7,
                   .Internal = true,
                   .Resolved = true};
  const nlohmann::json j = full;
  EXPECT_EQ(j.dump(),
            R"({"action":"a","alert":7,"category":"c","digest":"18446744073709551615","duration":1.5,)"
            R"("group":"system","host":42,"internal":true,"level":"warn","message":"Action \"x\" stale after 1m0s",)"
            R"("meta":"{}","metric":"m","resolved":true,"score":0.25,"start":1700000000,)"
            R"("type":"Stale Action","uuid":"0123456789abcdef0123456789abcdef"})");
}

}  // namespace
}  // namespace api
