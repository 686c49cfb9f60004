#include "bm-mysql-metrics/slowlog/follow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "zarn-core/base/excerpt.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/task/select.h"
#include "zarn-log/log.h"

namespace mysqlagent::slowlog {
namespace {

constexpr size_t kReadBlock = 1 << 18;
// The reader sends no more while this many batches wait in the queue, and looks again after
// kBusyWait: its reader then takes them in one go, and memory stays bounded.
constexpr size_t kMaxQueuedBatches = 16;
constexpr std::chrono::milliseconds kBusyWait{2};

base::Error osError(std::string_view what, const std::string& path, int error) {
  return base::Error(fmt::format("{} {}: {}", what, path, std::strerror(error)));
}

// Reader turns the bytes of one file after another into lines.
class Reader {
 public:
  explicit Reader(const FollowSettings& s) : s_(s), block_(kReadBlock) {}

  ~Reader() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Open opens the log at the start: what the path names then sets what a later file must be.
  base::Status Open(bool atEnd) {
    struct stat link {};
    linked_ = ::lstat(s_.path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    struct stat st{};
    ASSIGN_OR_RETURN(int fd, openLog(st));
    owner_ = st.st_uid;
    use(fd, st);
    offset_ = atEnd ? ::lseek(fd_, 0, SEEK_END) : 0;
    if (offset_ < 0) offset_ = 0;
    return {};
  }

  enum class Drained { kEnd, kBusy, kClosed };

  // Drain reads to the current end of the file, or with `paced` until kMaxQueuedBatches wait.
  base::Result<Drained> Drain(bool paced) {
    for (;;) {
      if (paced && s_.lines.Size() >= kMaxQueuedBatches) return Drained::kBusy;
      const ssize_t n = ::read(fd_, block_.data(), block_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Err(osError("read", s_.path, errno));
      }
      if (n == 0) return Drained::kEnd;
      offset_ += n;
      if (!splitter_.Feed(std::string_view(block_.data(), size_t(n)), add()) || !sendBatch()) return Drained::kClosed;
    }
  }

  // Look checks, at the end of the file, whether it was truncated or the name now points at
  // another file, and moves there. False once `lines` is closed.
  base::Result<bool> Look() {
    struct stat cur{};
    if (::fstat(fd_, &cur) == 0 && cur.st_size < offset_) {
      logging::Printf("slow log {} truncated, reading it from the start", base::Quote(s_.path));
      if (::lseek(fd_, 0, SEEK_SET) < 0) return base::Err(osError("seek", s_.path, errno));
      offset_ = 0;
      return restart();
    }
    struct stat named{};
    if (::stat(s_.path.c_str(), &named) != 0) {
      if (!missing_) logging::Warnf("slow log {} is gone; waiting for it to come back", base::Quote(s_.path));
      missing_ = true;
      return true;
    }
    missing_ = false;
    if (named.st_dev == dev_ && named.st_ino == ino_) return true;
    // A rotation makes the new file before the server reopens its log (logrotate's "create",
    // then a flush): until the new file has data the server may still write the old one.
    if (S_ISREG(named.st_mode) && named.st_size == 0) return true;
    struct stat st {};
    base::Result<int> next = openLog(st);
    if (!next) {
      // Reported once per file the name points at; the old file is read on meanwhile.
      if (named.st_dev != refusedDev_ || named.st_ino != refusedIno_) {
        logging::Warnln("slow log rotated, but the new file is not followed:", next.error().Message());
        refusedDev_ = named.st_dev;
        refusedIno_ = named.st_ino;
      }
      return true;
    }
    // What the old file got after the last read belongs before the new file's lines.
    base::Result<Drained> last = Drain(false);
    if (!last || *last == Drained::kClosed) {
      ::close(*next);
      if (!last) return base::Err(std::move(last).error());
      return false;
    }
    use(*next, st);
    offset_ = 0;
    refusedDev_ = 0;
    refusedIno_ = 0;
    logging::Printf("slow log {} rotated, reading the new file", base::Quote(s_.path));
    return restart();
  }

  // Flush sends the unfinished last line.
  bool Flush() { return splitter_.Flush(add()) && sendBatch(); }

 private:
  bool restart() { return splitter_.Flush(add()) && add()({}) && sendBatch(); }

  // openLog opens what the path names, if it is a log the reader may follow: a regular file (a
  // device, pipe or directory is not read), through a symlink only when the path was one at the
  // start, and after the start owned by the owner of the first file. Whoever may write in the
  // log's directory can swap in another file; this way they cannot make the reader read files
  // of other users. Opening does not block whatever the path names. Sets `st` to the file's.
  base::Result<int> openLog(struct stat& st) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (linked_ ? 0 : O_NOFOLLOW);
    const int fd = ::open(s_.path.c_str(), flags);
    if (fd < 0) {
      if (errno == ELOOP) return base::Err(base::Error(fmt::format("{} is now a symlink", base::Quote(s_.path))));
      return base::Err(osError("open", s_.path, errno));
    }
    std::string refused;
    if (::fstat(fd, &st) != 0) {
      refused = osError("stat", s_.path, errno).Message();
    } else if (!S_ISREG(st.st_mode)) {
      refused = fmt::format("{} is not a regular file", base::Quote(s_.path));
    } else if (fd_ >= 0 && st.st_uid != owner_) {
      refused = fmt::format("{} is owned by uid {}, not {} as the log was", base::Quote(s_.path), st.st_uid, owner_);
    }
    if (!refused.empty()) {
      ::close(fd);
      return base::Err(base::Error(std::move(refused)));
    }
    return fd;
  }

  // use makes `fd` the file read.
  void use(int fd, const struct stat& st) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }

  // add is the splitter's function: it adds a line to the batch, sending a full batch.
  std::function<bool(std::string_view)> add() {
    return [this](std::string_view line) {
      if (batched_) batch_ += '\n';
      batch_ += line;
      batched_ = true;
      return batch_.size() < kBatchBytes || sendBatch();
    };
  }

  bool sendBatch() {
    if (!batched_) return true;
    batched_ = false;
    return s_.lines.Send(std::exchange(batch_, {}));
  }

  const FollowSettings& s_;
  std::vector<char> block_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  // What the path was at the start.
  bool linked_ = false;  // a symlink
  uid_t owner_ = 0;      // the owner of the file it named
  // The file the path names that was refused (reported), if any.
  dev_t refusedDev_ = 0;
  ino_t refusedIno_ = 0;
  off_t offset_ = 0;
  LineSplitter splitter_;
  std::string batch_;      // lines read, joined by "\n", not yet sent
  bool batched_ = false;   // batch_ holds a line (which may be empty)
  bool missing_ = false;   // the name points at nothing (reported)
};

}  // namespace

base::Status FollowFile(const FollowSettings& s) {
  Reader reader(s);
  RETURN_IF_ERROR(reader.Open(!s.fromStart));
  for (;;) {
    ASSIGN_OR_RETURN(Reader::Drained drained, reader.Drain(true));
    if (drained == Reader::Drained::kClosed) return {};
    if (drained == Reader::Drained::kEnd) {
      if (s.untilEnd) {
        reader.Flush();
        return {};
      }
      ASSIGN_OR_RETURN(bool open, reader.Look());
      if (!open) return {};
    }
    const task::Duration wait = drained == Reader::Drained::kBusy ? task::Duration(kBusyWait) : task::Duration(s.poll);
    if (s.stop) {
      auto r = task::Select(task::OnNotice(*s.stop), task::Until(*s.clock, s.clock->SteadyNow() + wait));
      if (r.index == 0) return {};
    } else {
      s.clock->SleepFor(wait);
    }
  }
}

}  // namespace mysqlagent::slowlog
