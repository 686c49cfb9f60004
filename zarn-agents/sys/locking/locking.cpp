/*
 * Claims a lock file for as long as its descriptor stays open: the directory is prepared, the file
 * opened or created, and flock tried once. LockFile then carries the descriptor to the caller. A
 * directory failure is fatal, while open and flock failures are returned with errno as their code.
 */
#include "zarn-agents/sys/locking/locking.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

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
  // For "/a/b" this tries "/", "/a" and "/a/b" in turn; those that exist answer EEXIST and are
  // passed over.
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return base::Err(fmt::format("error creating locking directory ({}): {}", partial.string(), std::strerror(errno)));
  }
  struct stat st;
  // EEXIST is also the answer for a regular file, so the last component still has to prove it is a
  // directory.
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
  std::string path = (std::filesystem::path(dir) / name).string();
  // O_CLOEXEC keeps programs started later from inheriting the descriptor, which would hold the
  // lock beyond this process.
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) return base::Err(errnoError("open " + path, errno));
  // Owned before flock is tried, so the failure return closes the descriptor too.
  LockFile file(fd);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return base::Err(errnoError("flock " + path, errno));
  return file;
}

}  // namespace locking
