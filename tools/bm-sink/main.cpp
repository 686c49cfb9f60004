// bm-sink: a local stand-in for the metrics aggregator and the monitoring service's API. Listens
// on a Unix stream socket and/or a loopback UDP port, decodes the agent's binary packets and
// text lines, and prints or records every observation; on loopback HTTP and/or HTTPS ports it
// answers the API's requests from a rules file and records each of them, and serves what it
// received as Prometheus metrics and as a live web page. SIGTERM or SIGINT stops it and prints
// its counters on stderr.
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "tools/bm-sink/http_service.h"
#include "tools/bm-sink/listeners.h"
#include "tools/bm-sink/live_view.h"
#include "tools/bm-sink/loop.h"
#include "tools/bm-sink/pages.h"
#include "tools/bm-sink/recorder.h"
#include "zarn-core/base/strings.h"

namespace {

// Goes to stdout for --help and to stderr after the message about a bad command line.
constexpr std::string_view kUsage =
    "usage: bm-sink [--unix PATH] [--udp PORT] [--http PORT] [--https PORT --tls-cert FILE\n"
    "               --tls-key FILE] [--token TOKEN] [--rules FILE] [--requests-out FILE]\n"
    "               [--queries-out FILE] [--samples-out FILE]\n"
    "               [--print] [--live NAMES] [--json-out FILE] [--pid-file FILE]\n"
    "               [--chart-js FILE]\n"
    "Aggregator side:\n"
    "  --unix PATH      listen on a Unix stream socket (binary packets)\n"
    "  --udp PORT       listen on 127.0.0.1:PORT, 0 for any free port (binary packets or text "
    "lines)\n"
    "  --json-out FILE  append one JSON object per observation to FILE\n"
    "Service side (any method under /v2/, gzip bodies decoded):\n"
    "  --http PORT      serve HTTP on 127.0.0.1:PORT, 0 for any free port\n"
    "  --https PORT     serve HTTPS on 127.0.0.1:PORT with the PEM files below\n"
    "  --tls-cert FILE  certificate for --https\n"
    "  --tls-key FILE   private key for --https\n"
    "  --token TOKEN    the API token; requests without \"Authorization: Bearer TOKEN\" get 401\n"
    "  --rules FILE     JSON list of answers, first match wins, e.g.\n"
    "                   [{\"method\": \"POST\", \"path\": \"/v2/events\", \"status\": 500},\n"
    "                    {\"path\": \"/v2/hosts/*\", \"status\": 302,\n"
    "                     \"headers\": {\"Location\": \"https://127.0.0.1:1/\"}},\n"
    "                    {\"path\": \"/v2/queries\", \"body\": \"{}\", \"delay_ms\": 3000}]\n"
    "                   \"method\" absent or \"*\" matches any, a \"path\" ending in \"*\" is a "
    "prefix;\n"
    "                   unmatched requests get 200, with {} for GET and no body otherwise\n"
    "  --requests-out FILE  append one JSON object per request to FILE (method, path, query,\n"
    "                   headers without the Authorization value, decoded body, status)\n"
    "  --queries-out FILE  append each query digest and tag batch record the service takes\n"
    "                   (PUT /v2/queries) to FILE, one JSON object a line\n"
    "  --samples-out FILE  append each query sample the service takes (POST /v2/queries/samples)\n"
    "                   to FILE, one JSON object a line\n"
    "Pages on the same ports, without the token (GET and HEAD only):\n"
    "  /                a live web page: plots of the key metrics of the last 10 minutes with\n"
    "                   the events marked, the top queries by time and each query's own view\n"
    "                   (/#query=ID: its metrics, samples and plans), the events and the\n"
    "                   agent's check-ins\n"
    "  /metrics         the gauges and counters of the last 5 minutes in Prometheus' text\n"
    "                   format, one series per agent host (label \"host\")\n"
    "  --chart-js FILE  the Chart.js library the page draws with\n"
    "                   (default /usr/share/javascript/chart.js/chart.min.js)\n"
    "Both:\n"
    "  --print          print \"host ts name type value\" per observation and\n"
    "                   \"scheme method path status\" per request on stdout\n"
    "  --live NAMES     print once a second the observations received and the comma-separated\n"
    "                   metrics NAMES (counters as rates), and each event as it arrives\n"
    "  --pid-file FILE  write the process ID to FILE once listening\n"
    "  --help           print this text\n"
    "At least one of --unix, --udp, --http and --https is required; --http and --https need "
    "--token.\n";

// An empty optional means the option was not given, which keeps port 0 (any free port) apart from
// no port at all.
struct Options {
  bool help = false;
  std::optional<std::string> unixPath;
  std::optional<uint16_t> udpPort;
  std::optional<uint16_t> httpPort;
  std::optional<uint16_t> httpsPort;
  std::optional<std::string> tlsCert;
  std::optional<std::string> tlsKey;
  std::optional<std::string> token;
  std::optional<std::string> rules;
  std::optional<std::string> requestsOut;
  std::optional<std::string> queriesOut;
  std::optional<std::string> samplesOut;
  bool print = false;
  // Present but empty when --live names nothing; the view then still prints its counts and events.
  std::optional<std::vector<std::string>> live;
  std::optional<std::string> jsonOut;
  std::optional<std::string> pidFile;
  std::string chartJs{sink::kDefaultChartJs};

  // Tests whether a port was given and not its value, so port 0 counts too.
  bool serviceSide() const { return httpPort || httpsPort; }
};

// Accepts the whole text as a decimal number from 0 to 65535 and nothing else: "65536" is out of
// range, "-1" and "" do not parse, and "80x" leaves a rest. arg is the option's name with its two
// dashes, which the message drops.
base::Result<uint16_t> parsePort(std::string_view arg, const std::string& text) {
  uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Err(fmt::format("bad {} port \"{}\"", arg.substr(2), text));
  }
  return port;
}

// Reads the arguments from left to right, a later value replacing an earlier one, and checks
// combinations at the end so that the order of options does not matter. The rest of the program
// relies on those checks when it reads the token and the TLS files.
base::Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Takes the next argument, whatever it looks like, and moves i past it, so the loop does not
    // read it again as an option.
    auto value = [&]() -> base::Result<std::string> {
      if (i + 1 >= argc) return base::Err(fmt::format("{} needs a value", arg));
      return std::string(argv[++i]);
    };
    if (arg == "--help" || arg == "-h") {
      // Returns before the checks at the end, so --help works without any listener.
      o.help = true;
      return o;
    } else if (arg == "--print") {
      o.print = true;
    } else if (arg == "--live") {
      ASSIGN_OR_RETURN(const std::string names, value());
      // Starts a fresh list, so a repeated --live replaces the names of the one before.
      o.live.emplace();
      for (std::string_view name : base::Split(names, ',')) {
        // Empty parts are skipped: "a,,b" gives two names.
        if (!name.empty()) o.live->emplace_back(name);
      }
    } else if (arg == "--unix") {
      ASSIGN_OR_RETURN(o.unixPath, value());
    } else if (arg == "--json-out") {
      ASSIGN_OR_RETURN(o.jsonOut, value());
    } else if (arg == "--pid-file") {
      ASSIGN_OR_RETURN(o.pidFile, value());
    } else if (arg == "--udp" || arg == "--http" || arg == "--https") {
      ASSIGN_OR_RETURN(const std::string text, value());
      // The three ports share this parsing; arg then picks the option that receives the result.
      ASSIGN_OR_RETURN(const uint16_t port, parsePort(arg, text));
      (arg == "--udp" ? o.udpPort : arg == "--http" ? o.httpPort : o.httpsPort) = port;
    } else if (arg == "--tls-cert") {
      ASSIGN_OR_RETURN(o.tlsCert, value());
    } else if (arg == "--tls-key") {
      ASSIGN_OR_RETURN(o.tlsKey, value());
    } else if (arg == "--token") {
      ASSIGN_OR_RETURN(o.token, value());
    } else if (arg == "--rules") {
      ASSIGN_OR_RETURN(o.rules, value());
    } else if (arg == "--requests-out") {
      ASSIGN_OR_RETURN(o.requestsOut, value());
    } else if (arg == "--queries-out") {
      ASSIGN_OR_RETURN(o.queriesOut, value());
    } else if (arg == "--samples-out") {
      ASSIGN_OR_RETURN(o.samplesOut, value());
    } else if (arg == "--chart-js") {
      ASSIGN_OR_RETURN(o.chartJs, value());
    } else {
      return base::Err(fmt::format("unknown argument \"{}\"", arg));
    }
  }
  if (!o.unixPath && !o.udpPort && !o.serviceSide()) return base::Err("give --unix, --udp, --http or --https");
  if (o.httpsPort && (!o.tlsCert || !o.tlsKey)) return base::Err("--https needs --tls-cert and --tls-key");
  // An empty token is refused like a missing one.
  if (o.serviceSide() && (!o.token || o.token->empty())) return base::Err("--http and --https need --token");
  return o;
}

// writePidFile writes the PID through a temporary file and a rename, so that a reader who sees
// the file also sees its whole content.
base::Status writePidFile(const std::string& path) {
  // In the same directory as the target, so the rename stays within one file system.
  const std::string temp = path + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "w");
  if (!f) return base::Err(fmt::format("{}: {}", temp, std::strerror(errno)), errno);
  fmt::print(f, "{}\n", getpid());
  // Closing flushes the buffered text, so a full disk may show only here; the file is renamed only
  // when that worked.
  if (std::fclose(f) != 0 || std::rename(temp.c_str(), path.c_str()) != 0) {
    return base::Err(fmt::format("{}: {}", path, std::strerror(errno)), errno);
  }
  return {};
}

// Used both to block the signals and to open the signalfd. The two sets must match: a signal that
// is not blocked would end the process by its default action instead of waiting in the descriptor.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The files this run created, and so removes when it ends.
struct Created {
  // Each flag is set only after its step succeeded. When listening fails, a file at that path may
  // belong to another process and must stay.
  bool unixSocket = false;
  bool pidFile = false;
};

// ServiceSide is the API stand-in: one service behind an HTTP and/or an HTTPS listener.
struct ServiceSide {
  explicit ServiceSide(sink::ServiceConfig config) : service(std::move(config)) {}
  // Stalled answers end first, so that the listeners' workers can finish.
  ~ServiceSide() {
    service.Stop();
    listeners.clear();
  }

  // Declared before the listeners that are created on it, so that it is also destroyed after them.
  sink::Service service;
  std::vector<std::unique_ptr<sink::HttpListener>> listeners;
};

// What the sink shows of what it takes in; none is owned.
struct Views {
  sink::LiveView* live = nullptr;  // may be null
  std::vector<sink::Watcher*> watchers;
  const sink::Pages* pages = nullptr;  // null without a service side
};

// The files the service side writes; none is owned, each may be null.
struct ApiFiles {
  std::FILE* requests = nullptr;
  std::FILE* queries = nullptr;
  std::FILE* samples = nullptr;
};

// Fills side in place. If the second listener fails, the first is already in side, and its
// destructor shuts it down when the caller returns the error.
base::Status serveApi(const Options& options, const ApiFiles& files, sink::Recorder& recorder, const Views& views,
                      std::optional<ServiceSide>& side) {
  std::vector<sink::Rule> rules;
  if (options.rules) {
    // Loaded before any port is opened, so a bad rules file fails without a client ever being
    // answered.
    ASSIGN_OR_RETURN(rules, sink::LoadRules(*options.rules));
  }
  // The token is dereferenced unchecked: parseOptions requires it whenever a service port is
  // given.
  side.emplace(sink::ServiceConfig{.token = *options.token,
                                   .rules = std::move(rules),
                                   .requests = files.requests,
                                   .queries = files.queries,
                                   .samples = files.samples,
                                   .print = options.print ? stdout : nullptr,
                                   .watchers = views.watchers,
                                   .pages = views.pages});
  // Opens one port, as plain HTTP when tls is empty. The log gives the listener's own port, which
  // differs from the one asked for when that was 0.
  auto listen = [&](uint16_t port, const std::optional<sink::HttpListener::Tls>& tls) -> base::Status {
    ASSIGN_OR_RETURN(auto listener, sink::HttpListener::Create(side->service, port, tls));
    recorder.Log(fmt::format("listening on {} 127.0.0.1:{}", listener->scheme(), listener->port()));
    listener->Start();
    side->listeners.push_back(std::move(listener));
    return {};
  };
  if (options.httpPort) RETURN_IF_ERROR(listen(*options.httpPort, std::nullopt));
  if (options.httpsPort) {
    RETURN_IF_ERROR(listen(*options.httpsPort, sink::HttpListener::Tls{*options.tlsCert, *options.tlsKey}));
  }
  return {};
}

// tickEverySecond has `live` print its line at every whole second.
base::Status tickEverySecond(sink::Loop& loop, sink::LiveView& live) {
  // The realtime clock with an absolute first expiry keeps the ticks on whole seconds of wall
  // time, wherever within a second the program started.
  const int timer = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timer < 0) return base::Err(fmt::format("timerfd_create: {}", std::strerror(errno)), errno);
  // The next whole second: started at 1000.4 this is 1001, and the handler's due begins one below
  // it, at 1000.
  const int64_t first = std::time(nullptr) + 1;
  itimerspec every{.it_interval = {.tv_sec = 1, .tv_nsec = 0}, .it_value = {.tv_sec = first, .tv_nsec = 0}};
  if (timerfd_settime(timer, TFD_TIMER_ABSTIME, &every, nullptr) != 0) {
    // Saved first, because close may change errno.
    const int error = errno;
    // The loop takes ownership of the descriptor only in Watch below, so this path has to close
    // it.
    close(timer);
    return base::Err(fmt::format("timerfd_settime: {}", std::strerror(error)), error);
  }
  // Each line is labelled with the second its expiry was due, however late the loop reads it.
  loop.Watch(timer, [timer, &live, due = first - 1]() mutable {
    uint64_t expirations = 0;
    // The read gives the number of expiries since the last one. Normally that is 1; if the loop
    // was held up for three seconds it is 3, and a single line is printed for them, labelled with
    // the latest. The descriptor does not block, so without an expiry the read fails and nothing
    // is printed.
    if (read(timer, &expirations, sizeof expirations) == sizeof expirations) {
      due += static_cast<int64_t>(expirations);
      live.Tick(due);
    }
    // Keeps the timer watched, even after a read that gave nothing.
    return true;
  });
  return {};
}

// run listens as options say and serves until a stop signal.
base::Status run(const Options& options, const ApiFiles& files, sink::Recorder& recorder, const Views& views,
                 sink::Loop& loop, Created& created) {
  // Relies on main having blocked the same signals already.
  const sigset_t set = stopSignals();
  const int signals = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals < 0) return base::Err(fmt::format("signalfd: {}", std::strerror(errno)), errno);
  // The signal is left unread in the descriptor: Stop ends Run after the current round, so it does
  // not matter that the descriptor stays readable.
  loop.Watch(signals, [&loop] {
    loop.Stop();
    return true;
  });

  if (options.unixPath) {
    RETURN_IF_ERROR(sink::ServeUnix(loop, *options.unixPath, recorder));
    // Set only once ServeUnix has succeeded, so that main removes just a socket this run made.
    created.unixSocket = true;
    recorder.Log(fmt::format("listening on unix {}", *options.unixPath));
  }
  if (options.udpPort) {
    // ServeUdp returns the port it listens on, which is the only way to learn it when the option
    // was 0.
    ASSIGN_OR_RETURN(const uint16_t port, sink::ServeUdp(loop, *options.udpPort, recorder,
                                                         [] { return static_cast<uint32_t>(std::time(nullptr)); }));
    recorder.Log(fmt::format("listening on udp 127.0.0.1:{}", port));
  }
  // Local to run, so on each way out the service is stopped and its listeners are gone before the
  // loop, the recorder and the views in main are destroyed.
  std::optional<ServiceSide> api;
  if (options.serviceSide()) RETURN_IF_ERROR(serveApi(options, files, recorder, views, api));
  if (views.live) RETURN_IF_ERROR(tickEverySecond(loop, *views.live));
  if (options.pidFile) {
    // Written last: whoever waits for this file can rely on the sockets listening already.
    RETURN_IF_ERROR(writePidFile(*options.pidFile));
    created.pidFile = true;
  }
  return loop.Run();
}

// openAppend opens path for appending; no path gives no file.
base::Result<std::FILE*> openAppend(const std::optional<std::string>& path) {
  // A null file is a success here, so callers test the result for an error and the pointer for
  // null separately.
  if (!path) return nullptr;
  // Append mode keeps the lines of earlier runs.
  std::FILE* f = std::fopen(path->c_str(), "a");
  if (!f) return base::Err(fmt::format("{}: {}", *path, std::strerror(errno)), errno);
  return f;
}

}  // namespace

// Exit status 2 means a bad command line, 1 a file that could not be opened or a failed run, and 0
// the help text or a normal stop.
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
  // Threads inherit the mask, so blocking here, before the service's listeners start, keeps the
  // stop signals away from the HTTP workers too.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection or pipe whose reader has gone then fails with an error instead of
  // ending the process.
  signal(SIGPIPE, SIG_IGN);

  auto json = openAppend(options->jsonOut);
  auto requests = openAppend(options->requestsOut);
  auto queries = openAppend(options->queriesOut);
  auto samples = openAppend(options->samplesOut);
  // Pointers to the four results, so that the check here and the closing at the end go over the
  // same list.
  const auto opened = {&json, &requests, &queries, &samples};
  for (const auto* file : opened) {
    // True for an error only; an option that was not given holds a null file and passes.
    if (!*file) {
      fmt::print(stderr, "bm-sink: {}\n", file->error().Message());
      return 1;
    }
  }
  std::optional<sink::LiveView> live;
  if (options->live) live.emplace(stdout, *options->live);
  sink::MetricStore store;
  sink::LivePage page;
  Views views{.live = live ? &*live : nullptr, .watchers = {&store, &page}, .pages = nullptr};
  // Added before the recorder and the service are handed the list, so the live view hears of both
  // observations and requests.
  if (views.live) views.watchers.push_back(views.live);
  // The objects handed over here are declared earlier in main, so they outlive the recorder; the
  // same order holds for the store and page given to pages below.
  sink::Recorder recorder(options->print ? stdout : nullptr, *json, stderr, views.watchers);
  std::optional<sink::Pages> pages;
  if (options->serviceSide()) {
    auto chartJs = sink::ReadChartJs(options->chartJs);
    // Not fatal: the page is served with an empty script and the reason is logged.
    if (!chartJs) recorder.Log(fmt::format("{}; the page draws no plots", chartJs.error().Message()));
    pages.emplace(store, page, chartJs ? std::move(*chartJs) : std::string(),
                  [] { return static_cast<uint32_t>(std::time(nullptr)); });
    // Set before run, which passes it on to the service; it stays null when no service port was
    // asked for.
    views.pages = &*pages;
  }
  base::Status status;
  Created created;
  {
    // This scope destroys the loop, and with it closes its descriptors, before the counters are
    // read and the files removed.
    sink::Loop loop;
    status = run(*options, ApiFiles{.requests = *requests, .queries = *queries, .samples = *samples}, recorder, views,
                 loop, created);
  }
  // A failed run still goes on to the counters and the clean-up below, and shows in the exit
  // status.
  if (!status) recorder.Log(status.error().Message());
  const sink::Counters& c = recorder.counters();
  recorder.Log(fmt::format("observations={} packets={} errors={}", c.observations, c.packets, c.errors));
  if (created.unixSocket) unlink(options->unixPath->c_str());
  if (created.pidFile) unlink(options->pidFile->c_str());
  // Closed last, when the loop and the service that write to these files have ended.
  for (const auto* file : opened) {
    if (**file) std::fclose(**file);
  }
  return status ? 0 : 1;
}
