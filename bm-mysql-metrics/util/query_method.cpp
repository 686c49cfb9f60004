/*
 * Maps a method number to its text; taking an int lets a value outside the enum through, so 9
 * gives "unknown(9)".
 */
#include "bm-mysql-metrics/util/query_method.h"

#include <fmt/format.h>

namespace mysqlagent::util {

std::string MethodText(int method) {
  switch (method) {
    case kOnHost:
      return "on-host";
    case kSlowLog:
      return "slow-log";
    case kDigestSummary:
      return "P_S.digest_summary";
    case kHistoryLong:
      return "P_S.history_long";
  }
  return fmt::format("unknown({})", method);
}

}  // namespace mysqlagent::util
