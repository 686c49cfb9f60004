#include "zarn-log/log.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "zarn-core/base/mutex.h"
#include "zarn-log/syslog_output.h"

namespace logging {
namespace {

constexpr std::string_view kLevelNames[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};

base::Mutex level_mutex;  // serialises SetLevel

// FileOutput adapts the log file writer to the line writer.
class FileOutput final : public Output {
 public:
  explicit FileOutput(std::unique_ptr<logfile::File> file) : file_(std::move(file)) {}
  base::Status Write(std::string_view line) override { return file_->Write(line); }

 private:
  std::unique_ptr<logfile::File> file_;
};

// getpid is a system call, dearer than the rest of a line; the ID is cached and forgotten in a
// child made by fork.
std::atomic<pid_t> cached_pid{0};

pid_t ProcessId() {
  pid_t pid = cached_pid.load(std::memory_order_relaxed);
  if (pid != 0) return pid;
  static const bool registered =
      pthread_atfork(nullptr, nullptr, [] { cached_pid.store(0, std::memory_order_relaxed); }) == 0;
  (void)registered;
  pid = ::getpid();
  cached_pid.store(pid, std::memory_order_relaxed);
  return pid;
}

// Tag is "[NAME] " below INFO and "[NAME] pid[ID] " at INFO or more verbose.
void AppendTag(Buffer& out, int level) {
  out.push_back('[');
  out.append(LevelName(level));
  out.append(std::string_view("] "));
  if (detail::configured_level.load(std::memory_order_relaxed) >= kInfo) {
    fmt::format_to(fmt::appender(out), "pid[{}] ", ProcessId());
  }
}

}  // namespace

std::string_view LevelName(int level) {
  if (level < kDisabled || level > kSourceLevel) return "UNKNOWN";
  return kLevelNames[level];
}

void SetLevel(int level) {
  base::MutexLock lock(level_mutex);
  level = std::clamp(level, static_cast<int>(kDisabled), static_cast<int>(kSourceLevel));
  bool source = level == kSourceLevel;
  detail::configured_level.store(source ? kDebug : level, std::memory_order_relaxed);
  if (source) {
    Raw().UpdateFlags(kSource, 0);
  } else {
    Raw().UpdateFlags(0, kSource);
  }
}

LogLevel Level() { return static_cast<LogLevel>(detail::configured_level.load(std::memory_order_relaxed)); }

base::Status UseLogfile(const std::string& path, const logfile::Options& options) {
  (void)Raw();  // made before the file captures standard error: it reports there when writes fail
  ASSIGN_OR_RETURN(std::unique_ptr<logfile::File> file, logfile::File::Open(path, options));
  Raw().SetOutput(std::make_unique<FileOutput>(std::move(file)));
  return {};
}

base::Status UseSyslog(std::string_view tag) {
  ASSIGN_OR_RETURN(std::unique_ptr<SyslogOutput> output, SyslogOutput::Dial(std::string(tag)));
  Raw().SetOutput(std::move(output));
  Raw().UpdateFlags(0, kDate | kTime);
  return {};
}

LineWriter& Raw() {
  // Never destroyed, so that threads still logging during exit find it intact.
  static LineWriter* const writer = new LineWriter();
  return *writer;
}

namespace detail {

void Emit(int level, std::source_location where, Message message) {
  Buffer tag;
  AppendTag(tag, level);
  Raw().WriteMessage(where, std::string_view(tag.data(), tag.size()), message);
}

void RaisePanic(std::source_location where, Message message) {
  Buffer text;
  RenderTo(text, message);
  std::string_view view(text.data(), text.size());
  if (Enabled(kError)) {
    Buffer tag;
    AppendTag(tag, kFatal);
    Raw().WriteLine(where, std::string_view(tag.data(), tag.size()), view);
  }
  throw Fault(std::string(view));
}

}  // namespace detail
}  // namespace logging
