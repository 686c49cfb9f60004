#include "zarn-log/logfile/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <tuple>
#include <utility>

#include <fmt/format.h>

namespace logging::logfile {
namespace {

// Empty text is refused, so a suffix ending in a bare dot is no backup.
bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ParseBackupSuffix reads "YYYYMMDD.HHMM" with an optional ".<index>" that fits an int64.
std::optional<Backup> ParseBackupSuffix(std::string_view suffix) {
  // 13 is eight digits, a dot and four digits. The size test comes first because the later ones
  // index into the suffix.
  if (suffix.size() < 13 || suffix[8] != '.' || !AllDigits(suffix.substr(0, 8)) || !AllDigits(suffix.substr(9, 4))) {
    return std::nullopt;
  }
  Backup backup;
  backup.timestamp = std::string(suffix.substr(0, 13));
  std::string_view rest = suffix.substr(13);
  if (rest.empty()) return backup;
  if (rest[0] != '.' || !AllDigits(rest.substr(1))) return std::nullopt;
  auto [end, ec] = std::from_chars(rest.data() + 1, rest.data() + rest.size(), backup.index);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return backup;
}

// Zero padding gives every stamp the same width, so text order is time order: 1 May 2024, 12:00
// becomes "20240501.1200".
std::string UtcMinute(std::chrono::system_clock::time_point now) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04d}{:02d}{:02d}.{:02d}{:02d}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                     utc.tm_min);
}

base::Error ErrnoError(std::string_view op, const std::string& path, int error) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(error)), error);
}

}  // namespace

std::vector<Backup> ListBackups(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path file(path);
  // A bare file name has no parent path, so the current directory is searched.
  fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::string prefix = file.filename().string() + ".";

  std::vector<Backup> backups;
  std::error_code ec;
  // The error code forms do not throw. An unreadable directory gives an empty list, and an error
  // midway ends the scan with what was found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::optional<Backup> backup = ParseBackupSuffix(std::string_view(name).substr(prefix.size()));
    if (!backup) continue;
    backup->path = it->path().string();
    backups.push_back(std::move(*backup));
  }
  // The index is compared as a number, so ".10" ranks as newer than ".9".
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    return std::tie(a.timestamp, a.index) > std::tie(b.timestamp, b.index);
  });
  return backups;
}

File::File(std::string path, Options options, Clock clock)
    : path_(std::move(path)), options_(options), clock_(std::move(clock)) {}

File::~File() { closeFd(); }

base::Result<std::unique_ptr<File>> File::Open(std::string path, Options options, Clock clock) {
  std::unique_ptr<File> file(new File(std::move(path), options, std::move(clock)));
  RETURN_IF_ERROR(file->open());
  return file;
}

base::Status File::open() {
  // Never through a symbolic link, never into anything but a regular file (O_NONBLOCK: a FIFO
  // at the name must not hold the open), and created only where nothing is.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 2; ++attempt) {
    fd = ::open(path_.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT) fd = ::open(path_.c_str(), kFlags | O_CREAT | O_EXCL, 0640);
    if (fd < 0 && errno != ENOENT && errno != EEXIST) break;  // EEXIST: made meanwhile, open it
  }
  if (fd < 0 && errno == ELOOP) return base::Err(fmt::format("open {}: refusing a symlink", path_));
  if (fd < 0 && errno == ENXIO) return base::Err(fmt::format("open {}: not a regular file", path_));  // a FIFO
  if (fd < 0) return base::Err(ErrnoError("open", path_, errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    int error = errno;
    ::close(fd);
    return base::Err(ErrnoError("stat", path_, error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Err(fmt::format("open {}: not a regular file", path_));
  }
  (void)fcntl(fd, F_SETFL, O_APPEND);  // writes wait again
  fd_ = fd;
  device_ = st.st_dev;
  inode_ = st.st_ino;
  // Failures here leave the descriptors where they were; the file itself is usable.
  if (options_.capture_stderr) dup2(fd_, STDERR_FILENO);
  if (options_.capture_stdout) dup2(fd_, STDOUT_FILENO);
  return {};
}

// Does nothing when no file is open, so the destructor may follow Close.
void File::closeFd() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

base::Status File::Close() {
  if (fd_ < 0) return base::Err(fmt::format("close {}: file already closed", path_));
  closeFd();
  return {};
}

base::Status File::Write(std::string_view bytes) {
  if (fd_ >= 0) {
    struct stat st {};
    if (lstat(path_.c_str(), &st) != 0 || st.st_dev != device_ || st.st_ino != inode_) {
      closeFd();  // deleted or replaced from outside: start a new file at the path
    } else if (options_.max_size > 0 && st.st_size > 0 &&
               st.st_size + static_cast<int64_t>(bytes.size()) > options_.max_size) {
      // An empty file is never rotated: a line longer than the maximum goes into it whole,
      // instead of turning an empty file into a backup that pushes out a real one.
      closeFd();
      rotate();
    }
  }
  if (fd_ < 0) RETURN_IF_ERROR(open());

  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(ErrnoError("write", path_, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void File::rotate() {
  std::optional<std::vector<Backup>> listed;
  // With max_backups at 3 and three backups listed newest first, the loop starts at 2 and removes
  // the oldest.
  if (options_.max_backups >= 1) {
    listed = ListBackups(path_);
    // Keep max_backups - 1 so that, with the one made now, exactly max_backups remain.
    for (size_t i = static_cast<size_t>(options_.max_backups) - 1; i < listed->size(); ++i) {
      ::unlink((*listed)[i].path.c_str());
    }
  }

  std::string timestamp = UtcMinute(clock_());
  // The list was read before pruning, so with max_backups at 1 its front may already be deleted.
  // Its stamp and index still decide the next name.
  if (!last_backup_) {
    if (!listed) listed = ListBackups(path_);
    if (!listed->empty()) last_backup_ = listed->front();
  }
  std::string target = path_ + "." + timestamp;
  // A second rotation within minute "20240501.1200" raises the index from 0 to 1 and gives
  // "20240501.1200.1". A new minute starts again without an index.
  if (last_backup_ && last_backup_->timestamp == timestamp) {
    ++last_backup_->index;
    target += '.';
    target += std::to_string(last_backup_->index);
  } else {
    last_backup_ = Backup{.path = {}, .timestamp = timestamp, .index = 0};
  }
  last_backup_->path = target;
  // On failure the next write appends to the same file again.
  ::rename(path_.c_str(), target.c_str());
}

}  // namespace logging::logfile
