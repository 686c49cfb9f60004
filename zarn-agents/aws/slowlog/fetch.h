// The RDS slow-log download: follows the instance's slow query log through the service's log
// download, across rotations, and sends its lines to the slow-log reader.
//
//   task::Chan<std::string> lines(10000);
//   task::Chan<bool> syncer(1);               // a reset request: start again at the file's end
//   ASSIGN_OR_RETURN(aws::Session session, aws::NewSession(info.Region));
//   task::Task t = robustly::Go("FetchSlowLogFromRDS", robustly::OnFault::kExit, [&] {
//     aws::slowlog::FetchSlowLogFromRDS({.session = &session, .instance = info.Instance}, lines, syncer);
//   });
//
// Reading starts at the current end of the newest file. An empty line is sent wherever the
// text may break off (a rotation, skipped bytes), so that a half-read entry is ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "zarn-agents/aws/aws.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"

namespace aws::slowlog {

inline constexpr std::string_view kLogFileName = "slowquery/mysql-slowquery.log";
inline constexpr std::string_view kFileNameFilter = "mysql-slowquery";
inline constexpr int64_t kMaxLines = 10000;  // lines asked for per read
inline constexpr int64_t kMinLines = 625;    // the fewest lines asked for around binary data
inline constexpr int64_t kFirstSkip = 1024;  // bytes skipped first past binary data
inline constexpr std::string_view kTruncated = "\n [Your log message was truncated]\n";

struct FetchSettings {
  const Session* session = nullptr;
  std::string instance{};
  task::Clock* clock = &task::RealClock();
};

// FetchSlowLogFromRDS sends each line of the instance's slow log on `lines` and takes reset
// requests from `syncer`, until `lines` is closed. Errors are logged and retried for ever.
void FetchSlowLogFromRDS(const FetchSettings& settings, task::Chan<std::string>& lines, task::Chan<bool>& syncer);

// Marker is the service's read position: a file part and a byte offset, "<part>:<offset>".
struct Marker {
  std::string part{};
  int64_t offset = 0;
};

// ParseMarker reads a marker; errors name it.
base::Result<Marker> ParseMarker(std::string_view text);

}  // namespace aws::slowlog
