// The process lock: one agent per program and host-id on a machine.
//
//   auto lock = locking::LockProcess(lockDir, fmt::format("{}_{}", program, hostId));
//   if (!lock) { /* another instance appears to be running */ }
//
// The lock is an exclusive advisory lock (flock) on a file that stays open for the life of the
// process; the operating system releases it when the process ends. The file is not removed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

#include "zarn-core/base/result.h"

namespace locking {

// LockFile owns the open, locked lock file. Move-only; closing it releases the lock.
class LockFile {
 public:
  explicit LockFile(int fd) : fd_(fd) {}
  LockFile(LockFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LockFile& operator=(LockFile&&) = delete;
  ~LockFile();

 private:
  int fd_;
};

// LockProcess creates `dir` (and its parents, mode 0755) and the file `name` in it (mode 0400),
// and locks the file without waiting. A directory that cannot be created ends the process with
// the FATAL line "error creating locking directory (<dir>): <error>"; one that is a symbolic
// link or belongs to another user than this one or root, with "unsafe locking directory:
// <why>". The file is never opened through a symbolic link, and is created only where nothing
// was (an error naming the path otherwise). A lock held elsewhere is the error of flock, with
// code EWOULDBLOCK.
base::Result<LockFile> LockProcess(const std::string& dir, const std::string& name);

// LockHolder is the PID of the process that holds the lock on the file at `path`, when the
// system tells.
std::optional<pid_t> LockHolder(const std::string& path);

}  // namespace locking
