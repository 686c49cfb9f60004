// The log file writer: appends to one file, follows it when it is deleted or rotated from
// outside, and rotates it by size into timestamped backups that it prunes.
//
//   ASSIGN_OR_RETURN(auto file, logfile::File::Open("/var/log/agent.log", {.max_size = 10 << 20,
//                                                                        .max_backups = 5}));
//   RETURN_IF_ERROR(file->Write("line\n"));
//
// Backups are named "<file>.YYYYMMDD.HHMM" by the UTC minute of the rotation; further rotations
// in the same minute append ".1", ".2", ...
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-core/base/result.h"

namespace logging::logfile {

struct Options {
  int64_t max_size = 0;         // bytes; 0 or less never rotates
  int max_backups = 0;          // rotated files kept; 0 or less keeps all
  bool capture_stderr = false;  // point the process's standard error at the file on every open
  bool capture_stdout = false;  // the same for standard output
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct Backup {
  std::string path;       // full path of the backup file
  std::string timestamp;  // "YYYYMMDD.HHMM"
  int64_t index = 0;      // 0 when the name has no third part
};

// ListBackups finds the backups of the log file at `path`, newest first: timestamp descending,
// then index descending. Names that do not have the backup shape are ignored.
std::vector<Backup> ListBackups(const std::string& path);

// Thread-compatible: the caller serialises calls (the line writer's lock does).
class File {
 public:
  // Open opens (creating with permissions 0640) the file at `path` for appending. `clock` gives
  // the time that names backups.
  static base::Result<std::unique_ptr<File>> Open(std::string path, Options options,
                                                  Clock clock = std::chrono::system_clock::now);
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Write appends `bytes` in full. Before that it reopens the path if the open file was deleted
  // or replaced, and rotates when the bytes would take the file over the maximum size. A file
  // that cannot be reopened fails this write; the next write tries again.
  base::Status Write(std::string_view bytes);

  // Close closes the file; fails when none is open. A later Write opens it again.
  base::Status Close();

 private:
  File(std::string path, Options options, Clock clock);
  base::Status open();
  void closeFd();
  void rotate();

  // Constant after construction.
  const std::string path_;
  const Options options_;
  const Clock clock_;

  int fd_ = -1;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  // The newest backup known, found by listing at the first rotation.
  std::optional<Backup> last_backup_;
};

}  // namespace logging::logfile
