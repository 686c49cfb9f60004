// FollowFile reads a growing log file line by line and keeps reading it the way a log is
// handled in production: when the file is truncated it starts again from the top; when the
// name comes to point at another file (rotation, a new file after deletion, a symlink pointed
// elsewhere) and that file has data, it reads the old file to its end and goes on with the new
// one from its start. A later file is followed only when it is what a server makes: a regular
// file owned by the owner of the first, and reached through a symlink only when the path was a
// symlink at the start. Anything else at the name (a symlink swapped in, another user's file, a
// directory, a pipe) is reported once and not read; the reader goes on in the file it has and
// waits for the server's next one.
//
//   slowlog::FollowFile({.path = "/var/log/mysql/slow.log", .lines = lines, .stop = &stopping});
//
// Lines go to the queue in batches: each element is one or more whole lines, without their
// end-of-line characters, joined by "\n" (ForEachLine takes them apart), so that the queue costs
// one hand-over per batch rather than per line. A line longer than kMaxLineBytes is cut to that
// length (the rest up to its newline is skipped), so one huge statement costs bounded memory.
// When the reader moves to another file or to the top of a truncated one an empty line is
// sent, which ends an entry the change cut short.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "zarn-core/base/result.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"

namespace mysqlagent::slowlog {

inline constexpr size_t kMaxLineBytes = 65536;
// The capacity of the queue of lines between the source and the monitor.
inline constexpr size_t kLineQueueSize = 10000;
// A batch of lines is sent once it holds this many bytes.
inline constexpr size_t kBatchBytes = 1 << 16;

// ForEachLine calls `fn` with each line of an element of the line queue: the text up to each
// "\n" and the rest after the last one (an empty element is one empty line).
template <class Fn>
void ForEachLine(std::string_view batch, Fn&& fn) {
  for (;;) {
    const size_t nl = batch.find('\n');
    fn(batch.substr(0, nl));
    if (nl == std::string_view::npos) return;
    batch.remove_prefix(nl + 1);
  }
}

// LineSplitter cuts a stream of bytes into lines for `fn` (a function taking std::string_view,
// valid during the call, and returning false to stop): without their "\n" or "\r\n", each cut
// to kMaxLineBytes. Thread-compatible.
class LineSplitter {
 public:
  // Feed splits `data`, holding back the unfinished last line. False once `fn` said stop.
  template <class Fn>
  bool Feed(std::string_view data, Fn&& fn) {
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      if (nl != std::string_view::npos && partial_.empty() && !skipping_) {
        if (!fn(line(piece.substr(0, kMaxLineBytes)))) return false;  // the common case: no copy
        data.remove_prefix(nl + 1);
        continue;
      }
      if (!skipping_) {
        const size_t room = kMaxLineBytes - partial_.size();
        partial_.append(piece.substr(0, room));
        skipping_ = piece.size() > room;
      }
      if (nl == std::string_view::npos) return true;
      skipping_ = false;
      const bool go = fn(line(partial_));
      partial_.clear();
      if (!go) return false;
      data.remove_prefix(nl + 1);
    }
    return true;
  }

  // Flush hands over the unfinished last line, if any.
  template <class Fn>
  bool Flush(Fn&& fn) {
    skipping_ = false;
    if (partial_.empty()) return true;
    const bool go = fn(line(partial_));
    partial_.clear();
    return go;
  }

 private:
  static std::string_view line(std::string_view text) {
    if (text.ends_with('\r')) text.remove_suffix(1);
    return text;
  }

  std::string partial_;    // the last line, until its newline comes
  bool skipping_ = false;  // the rest of an over-long line is being skipped
};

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
// Fails when the file cannot be opened at first or is no regular file, or a read fails.
base::Status FollowFile(const FollowSettings& s);

}  // namespace mysqlagent::slowlog
