/*
 * Opens a directory and checks the open descriptor rather than the path; each failure becomes an
 * error whose text starts with the path.
 */
#include "zarn-core/base/own_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace base {

std::string NoFollowError(const std::string& path, int err) {
  if (err == ELOOP) return path + " is a symlink";
  return fmt::format("{}: {}", path, std::strerror(err));
}

Result<int> OpenOwnDirectory(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    // With O_DIRECTORY, Linux reports a final symlink as ENOTDIR too, so lstat tells the two
    // apart; err is saved beforehand because lstat may overwrite errno.
    if (err == ENOTDIR && lstat(path.c_str(), &st) == 0) {
      return Err(Error(path + (S_ISLNK(st.st_mode) ? " is a symlink" : " is not a directory"), err));
    }
    return Err(Error(NoFollowError(path, err), err));
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    const int err = errno;
    close(fd);
    return Err(Error(fmt::format("{}: {}", path, std::strerror(err)), err));
  }
  // The owner comes from fstat on fd, so swapping the path after open cannot change the answer.
  if (st.st_uid != geteuid() && st.st_uid != 0) {
    close(fd);
    return Err(fmt::format("{} belongs to another user (uid {})", path, st.st_uid));
  }
  return fd;
}

}  // namespace base
