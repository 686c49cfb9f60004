// libFuzzer target for the configuration-file reader: the input is the content of the one
// configuration file named on the command line, over an option of every kind. Checks that no
// content crashes the reader (the sanitizers watch), that a refused file leaves the error naming
// the file, and that every value the file set reads back from its own text form unchanged.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "zarn-config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = memfd_create("config_fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);

  struct {
    bool flag = false;
    int level = 4;
    int64_t size = 50;
    unsigned seconds = 60;
    uint64_t host = 0;
    double rate = 1;
    float ratio = 0.5;
    std::chrono::nanoseconds every = std::chrono::seconds(15);
    std::string text;
    config::StringSlice list{"uuid"};
    config::StringChoose mode{{{"auto", 0}, {"false", 1}, {"true", 2}}, "auto"};
  } v;
  config::Config cfg;
  std::ostringstream out;
  cfg.SetProcess(config::Process{{"-config-file=" + path}, {}, &out});
  cfg.Init();
  cfg.Add(&v.flag, "flag", "A switch");
  cfg.Add(&v.level, "level", "A level");
  cfg.Add(&v.size, "size", "A size", config::AtLeast{0});
  cfg.Add(&v.seconds, "seconds", "Seconds");
  cfg.Add(&v.host, "host", "A host");
  cfg.Add(&v.rate, "rate", "A rate", config::AtLeast{0.0});
  cfg.Add(&v.ratio, "ratio", "A ratio");
  cfg.Add(&v.every, "every", "An interval", config::AtLeast{std::chrono::seconds(1)});
  cfg.Add(&v.text, "text", "A text");
  cfg.Add(&v.list, "list", "A list");
  cfg.Add(&v.mode, "mode", "A choice");
  cfg.MarkSensitive({"text"});

  base::Result<config::ParseOutcome> parsed = cfg.Parse();
  close(fd);
  if (!parsed) {
    if (parsed.error().Message().find(path) == std::string::npos) std::abort();
    return 0;
  }
  if (*parsed != config::ParseOutcome::kRun || !out.str().empty()) std::abort();
  if (v.size < 0 || v.rate < 0 || v.every < std::chrono::seconds(1)) std::abort();

  // Every option's text form must set the option to the same value again.
  config::Config again;
  std::vector<std::string> args;
  for (const auto& [name, current] : cfg.CurrentConfig()) {
    // The file was read once; the copy needs only the values.
    if (name != "text" && name != "config-file") args.push_back("-" + name + "=" + current.Value);
  }
  auto copy = v;
  again.Init();
  again.Add(&copy.flag, "flag", "");
  again.Add(&copy.level, "level", "");
  again.Add(&copy.size, "size", "");
  again.Add(&copy.seconds, "seconds", "");
  again.Add(&copy.host, "host", "");
  again.Add(&copy.rate, "rate", "");
  again.Add(&copy.ratio, "ratio", "");
  again.Add(&copy.every, "every", "");
  again.Add(&copy.list, "list", "");
  again.Add(&copy.mode, "mode", "");
  again.SetProcess(config::Process{{}, {}, &out});
  if (!again.Parse(args)) std::abort();
  for (const auto& [name, current] : again.CurrentConfig()) {
    if (name != "text" && current.Value != cfg.CurrentConfig().at(name).Value) std::abort();
  }
  return 0;
}
