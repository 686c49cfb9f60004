/*
 * Checks that a connection record survives encoding and decoding at the numeric limits, and that
 * malformed values decode to an empty Conninfo.
 */
#include "zarn-agents/common/metric_agent_data.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(Conninfo, RoundTrip) {
  // The numbers are the largest that 64 and 32 bits hold, one below the overflow cases of the next
  // test. The empty schema shows that a blank third line is kept and still counts towards the
  // five.
  const Conninfo c{.connectionId = "42", .client = "[::1]:51234", .user = "app", .schema = "",
                   .queryId = 18446744073709551615u, .runSeconds = 4294967295u};
  const MetricAgentData d = ConninfoRecord(c);
  EXPECT_EQ(d.Value, "42\napp\n\n18446744073709551615\n4294967295");
  EXPECT_EQ(DecodeConninfo(d), c);
  EXPECT_TRUE(IsConninfoImportant(d));
  EXPECT_EQ(DecodeConninfoHost(d), "[::1]:51234");
}

TEST(Conninfo, MalformedRecordsDecodeEmpty) {
  const struct {
    MetricAgentDataType type;
    const char* value;
  } cases[] = {
      {MetricAgentDataType::kVariable, "42\napp\nshop\n7\n3"},  // not a connection record
      {MetricAgentDataType::kConnection, "42\napp\nshop\n7"},     // four lines
      {MetricAgentDataType::kConnection, "42\napp\nshop\n7\n3\n"},  // six lines
      {MetricAgentDataType::kConnection, "\napp\nshop\n7\n3"},     // no connection id
      {MetricAgentDataType::kConnection, "42\napp\nshop\n-7\n3"},  // negative query id
      {MetricAgentDataType::kConnection, "42\napp\nshop\n18446744073709551616\n3"},  // query id overflows
      {MetricAgentDataType::kConnection, "42\napp\nshop\n7\n4294967296"},            // run time overflows
      {MetricAgentDataType::kConnection, "42\napp\nshop\n7\n 3"},                    // not plain decimal
  };
  for (const auto& c : cases) {
    // The name is set in each case, so a decoder that filled in the client before it had checked
    // the value would fail the comparison with an empty Conninfo.
    const MetricAgentData d{.Type = c.type, .Name = "10.0.0.1:3306", .Value = c.value};
    EXPECT_EQ(DecodeConninfo(d), Conninfo{}) << c.value;
    EXPECT_FALSE(IsConninfoImportant(d)) << c.value;
  }
  EXPECT_EQ(DecodeConninfoHost({.Type = MetricAgentDataType::kVariable, .Name = "sql_mode"}), "");
}

}  // namespace
}  // namespace common
