/*
 * Takes an exclusive flock on a named file and can tell who holds one. LockProcess makes the
 * directory, opens it, opens or creates the file relative to that directory descriptor, and locks
 * it without waiting. The returned LockFile owns the file descriptor. Trouble with the directory
 * is fatal, while trouble with the file itself comes back as an error. LockHolder shares no state
 * with this path and works from stat and /proc/locks.
 */
#include "zarn-agents/sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "zarn-core/base/own_dir.h"
#include "zarn-log/log.h"

namespace locking {
namespace {

base::Error errnoError(std::string_view what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)), err, "*fs.PathError");
}

// makeDirs creates `dir` and its missing parents with mode 0755. On failure it names the
// directory it could not create.
base::Status makeDirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  // For "/a/b" the prefixes tried are "/", "/a" and "/a/b". EEXIST is also the answer for a plain
  // file, so the stat after the loop must still check that the last one is a directory.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return base::Err(fmt::format("error creating locking directory ({}): {}", partial.string(), std::strerror(errno)));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Err(fmt::format("error creating locking directory ({}): {}", dir.string(), std::strerror(ENOTDIR)));
  }
  return {};
}

}  // namespace

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<LockFile> LockProcess(const std::string& dir, const std::string& name) {
  if (auto made = makeDirs(dir); !made) logging::Fatal(made.error().Message());
  base::Result<int> dirFd = base::OpenOwnDirectory(dir);
  if (!dirFd) logging::Fatal("unsafe locking directory: " + dirFd.error().Message());
  const std::string path = (std::filesystem::path(dir) / name).string();
  // Never through a symbolic link, and created only where nothing is: whoever may write in the
  // directory cannot make this process create or lock a file elsewhere.
  int fd = -1;
  // The second attempt is for a race: the open finds nothing, O_EXCL then fails because the file
  // has just appeared, and the next open finds it.
  for (int attempt = 0; fd < 0 && attempt < 2; ++attempt) {
    // O_NONBLOCK keeps the open from hanging on a FIFO of that name, which the S_ISREG check then
    // turns down.
    fd = ::openat(*dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
      fd = ::openat(*dirFd, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
    }
    if (fd < 0 && errno != ENOENT && errno != EEXIST) break;  // EEXIST: made meanwhile, open it
  }
  // Saved first because close may change errno.
  const int openErr = errno;
  ::close(*dirFd);
  if (fd < 0) return base::Err(base::Error("open " + base::NoFollowError(path, openErr), openErr, "*fs.PathError"));
  // From here the destructor closes fd on each early return.
  LockFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Err(base::Error("open " + path + ": not a regular file", EINVAL, "*fs.PathError"));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return base::Err(errnoError("flock " + path, errno));
  return file;
}

std::optional<pid_t> LockHolder(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the holder's PID, then major:minor:inode.
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, device;
    long pid = 0;
    // A waiter's line has "->" as its second field, so only holders pass.
    if (!(fields >> number >> kind >> mode >> access >> pid >> device) || kind != "FLOCK") continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    // Device numbers are hexadecimal and the inode decimal: "08:01:5678" is major 8, minor 1,
    // inode 5678.
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (inode == st.st_ino && major == ::major(st.st_dev) && minor == ::minor(st.st_dev)) return pid;
  }
  return std::nullopt;
}

}  // namespace locking
