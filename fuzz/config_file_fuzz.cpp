// libFuzzer target for the configuration file reader: any byte sequence is a file's content.
// A registry with one option of every kind reads it as the file the user named; whatever the
// file holds, the result is a value or an error value (never an exception, a crash or a
// sanitizer finding), and a syntax error never quotes the file.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "zarn-config/config.h"

namespace {

// The file lives in memory and is reached through its /proc path, as a real file would be.
int FileDescriptor() {
  static const int fd = ::memfd_create("config_file_fuzz", 0);
  if (fd < 0) std::abort();
  return fd;
}

void Write(const uint8_t* data, size_t size) {
  const int fd = FileDescriptor();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Write(data, size);
  const std::string path = "/proc/self/fd/" + std::to_string(FileDescriptor());

  bool flag = false;
  int64_t count = 0;
  int slots = 10;
  double ratio = 0.5;
  std::string text;
  std::string secret;
  std::chrono::nanoseconds interval = std::chrono::seconds(1);
  config::Config cfg;
  cfg.Name = "fuzz";
  cfg.Init();
  cfg.Add(&flag, "flag", "a bool");
  cfg.Add(&count, "count", "an integer");
  cfg.Add(&slots, "slots", "an integer with a minimum", config::AtLeast{1});
  cfg.Add(&ratio, "ratio", "a float");
  cfg.Add(&text, "text", "a string");
  cfg.Add(&secret, "secret", "a sensitive string");
  cfg.Add(&interval, "interval", "a duration", config::AtLeast{std::chrono::milliseconds(1)});
  cfg.MarkSensitive({"secret"});
  std::ostringstream out;
  cfg.SetProcess(config::Process{{"-config-file=" + path}, {}, &out});

  const base::Result<config::ParseOutcome> parsed = cfg.Parse();
  if (parsed) {
    if (slots < 1 || interval < std::chrono::milliseconds(1)) std::abort();  // a minimum held
    (void)cfg.CurrentConfig();
  } else if (parsed.error().Message().find("invalid JSON") != std::string::npos &&
             parsed.error().Message().find('\'') != std::string::npos) {
    std::abort();  // the parser's quote of the text it last read got through
  }
  return 0;
}
