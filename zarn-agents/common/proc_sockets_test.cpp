/*
 * Checks the socket table parsers on fixture text instead of a live /proc. One table with IPv4
 * rows and one with IPv6 rows serve both the row parsing test and the lookup of listening
 * addresses, whose expectations refer to the inodes in them. The tests about warnings capture the
 * log and compare complete lines, so they fix the wording as well as the rules for skipping.
 */
#include "zarn-agents/common/proc_sockets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"

namespace common {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Rows 0 and 1 have the same local address, but row 1 is in state 01, a connection, so only the
// state keeps its inode 1002 out of the results. Rows 0 and 2 are listening.
constexpr std::string_view kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000   999        0 1001 1 0 100 0 0 10 0\n"
    "   1: 0100007F:0CEA 0100007F:D431 01 00000000:00000000 00:00000000 00000000   999        0 1002 1 0 20 4 30 10 "
    "-1\n"
    "   2: 00000000:0CEB 00000000:0000 0A 00000000:00000000 00:00000000 00000000   999        0 1003 1 0 100 0 0 10 "
    "0\n";

constexpr std::string_view kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:0CEA 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000   999        0 2001 1 0 100 0 0 10 0\n"
    "   1: 0000000000000000FFFF00000100007F:0CEC 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000   999        0 2002 1 0 100 0 0 10 0\n"
    "   2: 00000000000000000000000000000000:0CEA 00000000000000000000000000000000:0000 0A 00000000:00000000 "
    "00:00000000 00000000   999        0 2003 1 0 100 0 0 10 0\n";

TEST(ParseSocketTableTest, RowsOfBothTables) {
  std::vector<SocketRow> rows = ParseSocketTable(kTcp, "/proc/7/net/tcp");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][1], "0100007F:0CEA");
  EXPECT_EQ(rows[1][3], "01");
  EXPECT_EQ(rows[2][9], "1003");
  EXPECT_EQ(ParseSocketTable(kTcp6, "/proc/7/net/tcp6").size(), 3u);
  EXPECT_THAT(ParseSocketTable("", "/proc/7/net/tcp"), IsEmpty());
}

TEST(ParseSocketTableTest, ShortLinesOfZerosAreSilentOthersWarn) {
  testsupport::CapturedLog log;
  std::vector<SocketRow> rows = ParseSocketTable(
      "sl local\n"
      "0 0\n"  // kernel padding: skipped silently
      "\n"     // empty: skipped silently
      "  2: garbage\n"
      "   0: 0100007F:0CEA 00000000:0000 0A 0:0 0:0 0 1 0 77\n",
      "/proc/7/net/tcp");
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] Error parsing /proc/7/net/tcp line 4 [\"  2: garbage\"]->[2: garbage] "
                                       "with header [\"sl local\"]: expected more than 9 fields, got 2"));
}

TEST(ParseTcpAddressTest, HostOrderWords) {
  struct Case {
    std::string_view field, want;
  } cases[] = {
      {"0100007F:0CEA", "127.0.0.1:3306"},
      {"00000000:0050", "0.0.0.0:80"},
      {"0501000A:FFFF", "10.0.1.5:65535"},
      {"00000000000000000000000001000000:0CEA", "[::1]:3306"},
      {"00000000000000000000000000000000:0CEA", "[::]:3306"},
      {"0000000000000000FFFF00000100007F:0CEC", "127.0.0.1:3308"},  // IPv4-mapped
      {"B80D0120000000000000000001000000:0CEA", "[2001:db8::1]:3306"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    base::Result<std::string> got = ParseTcpAddress(c.field);
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // In turn: no port, a port of three digits, a G among the hex digits, an IP of six digits, and
  // nothing at all.
  for (std::string_view bad : {"0100007F", "0100007F:CEA", "0100007G:0CEA", "01007F:0CEA", ""}) {
    SCOPED_TRACE(bad);
    base::Result<std::string> got = ParseTcpAddress(bad);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), fmt::format("bad TCP address \"{}\"", bad));
  }
}

// At least one digit is needed, and the bracket must follow the digits directly, so 12a is refused
// instead of being cut to 12. Other kinds of descriptor give nullopt.
TEST(SocketInodeTest, LinkTargets) {
  EXPECT_EQ(SocketInode("socket:[12345]"), 12345u);
  EXPECT_EQ(SocketInode("socket:[]"), std::nullopt);
  EXPECT_EQ(SocketInode("socket:[12a]"), std::nullopt);
  EXPECT_EQ(SocketInode("pipe:[12345]"), std::nullopt);
  EXPECT_EQ(SocketInode("/dev/null"), std::nullopt);
}

TEST(ListeningAddressesTest, OwnListeningSocketsOnly) {
  std::vector<SocketRow> rows = ParseSocketTable(kTcp, "tcp");
  for (SocketRow& row : ParseSocketTable(kTcp6, "tcp6")) rows.push_back(row);
  // 1002 is a connection, 9999 is not in the tables, 1003 is listed twice (an inode shared by
  // two rows identifies nothing).
  rows.push_back(rows[2]);
  EXPECT_THAT(ListeningAddresses(7, rows, {1001, 1002, 9999, 2001, 2002, 2003, 1003}),
              ElementsAre("127.0.0.1:3306", "127.0.0.1:3308", "[::1]:3306", "[::]:3306"));
}

TEST(ListeningAddressesTest, BadAddressWarns) {
  testsupport::CapturedLog log(logging::kWarn);
  // Ten fields, state 0A and a matching inode take the row as far as ParseTcpAddress, leaving the
  // address as the only thing wrong.
  SocketRow row = {"0:", "XYZ:0CEA", "0", "0A", "0", "0", "0", "0", "0", "5"};
  EXPECT_THAT(ListeningAddresses(7, {row}, {5}), IsEmpty());
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] pid 7 error parsing TCP address: bad TCP address \"XYZ:0CEA\""));
}

}  // namespace
}  // namespace common
