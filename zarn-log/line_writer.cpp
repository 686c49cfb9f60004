/*
 * Turns a message and a caller position into a log line and hands it to the current output.
 * WriteMessage renders into a local buffer without the lock; WriteLine then takes mutex_, builds
 * prefix, tag and escaped text in the reused line_, writes it and passes the status to written,
 * which keeps the count of lost lines. Escaping lets well-formed UTF-8 through and turns control
 * characters and malformed bytes into visible text, so the message cannot break the line.
 */
#include "zarn-log/line_writer.h"

#include <fcntl.h>
#include <syslog.h>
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

constexpr size_t kKeptLineCapacity = 64 * 1024;

// utf8Length is the length of the well-formed UTF-8 sequence at the start of `text` that is
// neither a C0 nor a C1 control, or 0.
size_t utf8Length(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t n = 0;
  char32_t code = 0;
  // Leads 0xc0 and 0xc1 could only start overlong forms, and those above 0xf4 would exceed
  // 0x10ffff, so neither gets a length.
  if (lead >= 0xc2 && lead <= 0xdf) {
    n = 2, code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    n = 3, code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    n = 4, code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3f);
  }
  const char32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  // Rejects overlong forms, surrogates and C1 controls: e0 80 af decodes to 0x2f, below 0x800, and
  // c2 85 to 0x85, not above 0x9f, so both return 0.
  if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff) || code <= 0x9f) return 0;
  return n;
}

}  // namespace

void AppendEscaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
      text.remove_prefix(1);
      continue;
    }
    if (const size_t n = c >= 0x80 ? utf8Length(text) : 0; n > 0) {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
      continue;
    }
    switch (c) {
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    }
    // Consumes one byte even when a longer sequence was malformed, so a valid character right
    // after a bad byte is still kept.
    text.remove_prefix(1);
  }
}

void RenderTo(Buffer& out, Message message) {
  // Remembers where this message begins, so a failed render removes its own partial text and
  // leaves what out already held.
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

// The duplicate descriptor keeps pointing at the original standard error if descriptor 2 is
// redirected later, and close-on-exec keeps it out of programs started by exec.
LineWriter::LineWriter()
    : fallback_(fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0)),
      output_(std::make_unique<StderrOutput>()),
      clock_(std::chrono::system_clock::now) {}

std::unique_ptr<Output> LineWriter::SetOutput(std::unique_ptr<Output> output) {
  base::MutexLock lock(mutex_);
  std::swap(output_, output);
  return output;
}

void LineWriter::UpdateFlags(unsigned on, unsigned off) {
  base::MutexLock lock(mutex_);
  flags_ = (flags_ | on) & ~off;
}

unsigned LineWriter::Flags() const {
  base::MutexLock lock(mutex_);
  return flags_;
}

void LineWriter::SetClock(Clock clock) {
  base::MutexLock lock(mutex_);
  clock_ = std::move(clock);
}

void LineWriter::appendPrefix(std::source_location where) {
  auto out = std::back_inserter(line_);
  if (flags_ & (kDate | kTime)) {
    std::time_t now = std::chrono::system_clock::to_time_t(clock_());
    std::tm local{};
    localtime_r(&now, &local);
    if (flags_ & kDate) {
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
  base::MutexLock lock(mutex_);
  line_.clear();
  appendPrefix(where);
  line_.append(tag);
  // Stripped before escaping, which would otherwise show it as "\n"; of two trailing newlines, one
  // stays and is escaped.
  if (text.ends_with('\n')) text.remove_suffix(1);
  AppendEscaped(line_, text);
  line_.push_back('\n');
  written(output_->Write(line_), where);
  // One very long line must not pin its buffer for the life of the process.
  if (line_.capacity() > kKeptLineCapacity) line_ = std::string();
}

void LineWriter::written(const base::Status& status, std::source_location where) {
  if (!status) {
    // The post-increment lets only the first failure of a series through to the report; later ones
    // are just counted.
    if (lost_++ > 0) return;
    const std::string report =
        fmt::format("log: cannot write the log ({}); lines are lost until it works again\n", status.error().Message());
    (void)!::write(fallback_, report.data(), report.size());
    if (output_->IsSyslog()) ::syslog(LOG_WARNING, "%s", report.c_str());
    lostError_ = status.error().Message();
    return;
  }
  if (lost_ == 0) return;
  // The successful line is already out, so its buffer can be reused. After three failures and one
  // success the summary reads "3 lines lost" with the first failure's error.
  line_.clear();
  appendPrefix(where);
  fmt::format_to(std::back_inserter(line_), "log: {} lines lost: {}\n", lost_, lostError_);
  lost_ = 0;
  (void)output_->Write(line_);
}

void LineWriter::WriteMessage(std::source_location where, std::string_view tag, Message message) {
  Buffer text;
  RenderTo(text, message);
  WriteLine(where, tag, std::string_view(text.data(), text.size()));
}

}  // namespace logging
