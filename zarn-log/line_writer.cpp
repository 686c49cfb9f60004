/*
 * Builds each log line in one buffer and hands it to the current output in a single call. A
 * message is first rendered into a buffer of its own; then, under the lock, prefix, tag and text
 * are joined and written. The same lock guards the output, flags and clock, so a change to them
 * falls between two lines.
 */
#include "zarn-log/line_writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <utility>

namespace logging {
namespace {

// Largest capacity the shared line buffer may keep from one line to the next.
constexpr size_t kKeptLineCapacity = 64 * 1024;

}  // namespace

void RenderTo(Buffer& out, Message message) {
  // Remembers where this message begins, so a failed render drops its partial text but keeps what
  // the buffer already held.
  size_t start = out.size();
  try {
    message.render(out, message.context);
  } catch (const std::exception& e) {
    // A bad argument (a null string pointer, say) must not take the process down with it.
    out.resize(start);
    fmt::format_to(fmt::appender(out), "!(format error: {})", e.what());
  }
}

base::Status StderrOutput::Write(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Err(std::strerror(errno), errno);
    }
    // write may accept only part of the line; the loop goes on with the remainder.
    line.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void ExitProcess() {
  // Lines are written unbuffered; this only saves what others left in stdio buffers.
  std::fflush(nullptr);
  std::_Exit(1);
}

LineWriter::LineWriter() : output_(std::make_unique<StderrOutput>()), clock_(std::chrono::system_clock::now) {}

std::unique_ptr<Output> LineWriter::SetOutput(std::unique_ptr<Output> output) {
  std::lock_guard lock(mutex_);
  // The swap leaves the previous output in the parameter, so ownership passes to the caller and it
  // is not destroyed under the lock.
  std::swap(output_, output);
  return output;
}

void LineWriter::UpdateFlags(unsigned on, unsigned off) {
  std::lock_guard lock(mutex_);
  // A flag named in both masks ends up off, because the clearing comes last.
  flags_ = (flags_ | on) & ~off;
}

unsigned LineWriter::Flags() const {
  std::lock_guard lock(mutex_);
  return flags_;
}

void LineWriter::SetClock(Clock clock) {
  std::lock_guard lock(mutex_);
  clock_ = std::move(clock);
}

// The caller must hold mutex_, since this reads flags_ and clock_ and appends to line_.
void LineWriter::appendPrefix(std::source_location where) {
  auto out = std::back_inserter(line_);
  if (flags_ & (kDate | kTime)) {
    std::time_t now = std::chrono::system_clock::to_time_t(clock_());
    std::tm local{};
    localtime_r(&now, &local);
    if (flags_ & kDate) {
      // tm_year counts from 1900 and tm_mon from 0, hence the corrections.
      fmt::format_to(out, "{:04d}/{:02d}/{:02d} ", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    }
    if (flags_ & kTime) fmt::format_to(out, "{:02d}:{:02d}:{:02d} ", local.tm_hour, local.tm_min, local.tm_sec);
  }
  if (flags_ & kSource) {
    std::string_view file = where.file_name();
    if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    fmt::format_to(out, "{}:{}: ", file, where.line());
  }
}

void LineWriter::WriteLine(std::source_location where, std::string_view tag, std::string_view text) {
  std::lock_guard lock(mutex_);
  // clear keeps the capacity, so ordinary lines reuse the same allocation.
  line_.clear();
  appendPrefix(where);
  line_.append(tag);
  line_.append(text);
  if (!line_.ends_with('\n')) line_.push_back('\n');
  (void)output_->Write(line_);
  // One very long line must not pin its buffer for the life of the process.
  if (line_.capacity() > kKeptLineCapacity) line_ = std::string();
}

void LineWriter::WriteMessage(std::source_location where, std::string_view tag, Message message) {
  Buffer text;
  // Rendering runs before the lock is taken, so an argument whose formatting logs through this
  // same writer does not deadlock on the non-recursive mutex.
  RenderTo(text, message);
  WriteLine(where, tag, std::string_view(text.data(), text.size()));
}

}  // namespace logging
