// Directories the agent keeps its own files in (the companion socket, the process lock): before
// a file is made there, the directory must be what it seems to be, so that whoever may write in
// its parent cannot redirect the file elsewhere.
//
//   ASSIGN_OR_RETURN(int dir, base::OpenOwnDirectory(lockDir));
//   int fd = openat(dir, name, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0400);
#pragma once

#include <string>

#include "zarn-core/base/result.h"

namespace base {

// OpenOwnDirectory opens `path`, which must be a directory, not a symbolic link, owned by this
// process's user or by root, and returns its descriptor (the caller closes it). The error
// names the path and what is wrong: "<path> is a symlink", "<path> is not a directory",
// "<path> belongs to another user (uid N)", or the system's error.
Result<int> OpenOwnDirectory(const std::string& path);

// NoFollowError is the error text of a failed open of `path` with O_NOFOLLOW: a final symbolic
// link is named as such instead of "Too many levels of symbolic links".
std::string NoFollowError(const std::string& path, int err);

}  // namespace base
