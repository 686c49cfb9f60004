// FollowFile reads a growing log file line by line and keeps reading it the way a log is
// handled in production: when the file is truncated it starts again from the top; when the
// name comes to point at another file (rotation, a new file after deletion, a symlink pointed
// elsewhere) it reads the old file to its end and goes on with the new one from its start.
//
//   slowlog::FollowFile({.path = "/var/log/mysql/slow.log", .lines = lines, .stop = &stopping});
//
// Every line is sent without its end-of-line characters. A line longer than kMaxLineBytes is
// cut to that length (the rest up to its newline is skipped), so one huge statement costs
// bounded memory. When the reader moves to another file or to the top of a truncated one an
// empty line is sent, which ends an entry the change cut short.
#pragma once

#include <chrono>
#include <string>

#include "zarn-core/base/result.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"

namespace mysqlagent::slowlog {

inline constexpr size_t kMaxLineBytes = 65536;
// The capacity of the queue of lines between the source and the monitor.
inline constexpr size_t kLineQueueSize = 10000;

struct FollowSettings {
  std::string path;
  task::Chan<std::string>& lines;
  const task::Notice* stop = nullptr;  // closed: FollowFile returns; may be null
  bool fromStart = false;              // read the file from its start, else only what is added
  bool untilEnd = false;               // return at the end of the file instead of following it
  std::chrono::milliseconds poll{200};  // how often to look for more at the end of the file
  task::Clock* clock = &task::RealClock();
};

// FollowFile returns when `stop` closes, `lines` closes or (untilEnd) at the end of the file.
// Fails when the file cannot be opened at first, or a read fails.
base::Status FollowFile(const FollowSettings& s);

}  // namespace mysqlagent::slowlog
