// bm-sink: a local stand-in for the metrics aggregator. Listens on a Unix stream socket and/or a
// loopback UDP port, decodes the agent's binary packets and text lines, and prints or records
// every observation. SIGTERM or SIGINT stops it and prints its counters on stderr.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "tools/bm-sink/listeners.h"
#include "tools/bm-sink/loop.h"
#include "tools/bm-sink/recorder.h"

namespace {

constexpr std::string_view kUsage =
    "usage: bm-sink [--unix PATH] [--udp PORT] [--print] [--json-out FILE] [--pid-file FILE]\n"
    "  --unix PATH      listen on a Unix stream socket (binary packets)\n"
    "  --udp PORT       listen on 127.0.0.1:PORT, 0 for any free port (binary packets or text "
    "lines)\n"
    "  --print          print \"host ts name type value\" per observation on stdout\n"
    "  --json-out FILE  append one JSON object per observation to FILE\n"
    "  --pid-file FILE  write the process ID to FILE once listening\n"
    "  --help           print this text\n"
    "At least one of --unix and --udp is required.\n";

struct Options {
  bool help = false;
  std::optional<std::string> unixPath;
  std::optional<uint16_t> udpPort;
  bool print = false;
  std::optional<std::string> jsonOut;
  std::optional<std::string> pidFile;
};

base::Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> base::Result<std::string> {
      if (i + 1 >= argc) return base::Err(fmt::format("{} needs a value", arg));
      return std::string(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      o.help = true;
      return o;
    } else if (arg == "--print") {
      o.print = true;
    } else if (arg == "--unix") {
      ASSIGN_OR_RETURN(o.unixPath, value());
    } else if (arg == "--json-out") {
      ASSIGN_OR_RETURN(o.jsonOut, value());
    } else if (arg == "--pid-file") {
      ASSIGN_OR_RETURN(o.pidFile, value());
    } else if (arg == "--udp") {
      ASSIGN_OR_RETURN(const std::string text, value());
      uint16_t port = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
      if (ec != std::errc() || end != text.data() + text.size()) {
        return base::Err(fmt::format("bad UDP port \"{}\"", text));
      }
      o.udpPort = port;
    } else {
      return base::Err(fmt::format("unknown argument \"{}\"", arg));
    }
  }
  if (!o.unixPath && !o.udpPort) return base::Err("give --unix, --udp or both");
  return o;
}

// writePidFile writes the PID through a temporary file and a rename, so that a reader who sees
// the file also sees its whole content.
base::Status writePidFile(const std::string& path) {
  const std::string temp = path + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "w");
  if (!f) return base::Err(fmt::format("{}: {}", temp, std::strerror(errno)), errno);
  fmt::print(f, "{}\n", getpid());
  if (std::fclose(f) != 0 || std::rename(temp.c_str(), path.c_str()) != 0) {
    return base::Err(fmt::format("{}: {}", path, std::strerror(errno)), errno);
  }
  return {};
}

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The files this run created, and so removes when it ends.
struct Created {
  bool unixSocket = false;
  bool pidFile = false;
};

// run listens as options say and serves until a stop signal.
base::Status run(const Options& options, sink::Recorder& recorder, sink::Loop& loop, Created& created) {
  const sigset_t set = stopSignals();
  const int signals = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals < 0) return base::Err(fmt::format("signalfd: {}", std::strerror(errno)), errno);
  loop.Watch(signals, [&loop] {
    loop.Stop();
    return true;
  });

  if (options.unixPath) {
    RETURN_IF_ERROR(sink::ServeUnix(loop, *options.unixPath, recorder));
    created.unixSocket = true;
    recorder.Log(fmt::format("listening on unix {}", *options.unixPath));
  }
  if (options.udpPort) {
    ASSIGN_OR_RETURN(const uint16_t port,
                     sink::ServeUdp(loop, *options.udpPort, recorder,
                                    [] { return static_cast<uint32_t>(std::time(nullptr)); }));
    recorder.Log(fmt::format("listening on udp 127.0.0.1:{}", port));
  }
  if (options.pidFile) {
    RETURN_IF_ERROR(writePidFile(*options.pidFile));
    created.pidFile = true;
  }
  return loop.Run();
}

}  // namespace

int main(int argc, char** argv) {
  auto options = parseOptions(argc, argv);
  if (!options) {
    fmt::print(stderr, "bm-sink: {}\n{}", options.error().Message(), kUsage);
    return 2;
  }
  if (options->help) {
    fmt::print("{}", kUsage);
    return 0;
  }
  // Blocked before anything listens, so a stop request that comes early waits in the signalfd.
  const sigset_t set = stopSignals();
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::FILE* json = nullptr;
  if (options->jsonOut) {
    json = std::fopen(options->jsonOut->c_str(), "a");
    if (!json) {
      fmt::print(stderr, "bm-sink: {}: {}\n", *options->jsonOut, std::strerror(errno));
      return 1;
    }
  }
  sink::Recorder recorder(options->print ? stdout : nullptr, json, stderr);
  base::Status status;
  Created created;
  {
    sink::Loop loop;
    status = run(*options, recorder, loop, created);
  }
  if (!status) recorder.Log(status.error().Message());
  const sink::Counters& c = recorder.counters();
  recorder.Log(fmt::format("observations={} packets={} errors={}", c.observations, c.packets, c.errors));
  if (created.unixSocket) unlink(options->unixPath->c_str());
  if (created.pidFile) unlink(options->pidFile->c_str());
  if (json) std::fclose(json);
  return status ? 0 : 1;
}
