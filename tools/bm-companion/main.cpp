// bm-companion: a stand-in for the companion agent on the agent's companion link. It dials (or
// listens on) the link's socket, prints every record the agent sends as one JSON object a line,
// and sends the query samples of a JSON-lines file (the API's sample form) once connected.
// SIGTERM or SIGINT stops it.
//
//   bm-companion --dial /var/run/brindlemoss/bm-mysql-metrics_1/ipc --samples samples.jsonl
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zarn-agents/common/companion_link.h"
#include "zarn-api-client/records_codec.h"

namespace {

constexpr std::string_view kUsage =
    "usage: bm-companion (--dial PATH | --listen PATH) [--samples FILE] [--out FILE]\n"
    "  --dial PATH     connect to the agent's socket, again whenever the connection ends\n"
    "  --listen PATH   listen on PATH instead (its directory is created 0750)\n"
    "  --samples FILE  query samples to send, one JSON object a line as the API takes them\n"
    "  --out FILE      append the received records there rather than to standard output\n";

int usage(std::string_view problem) {
  std::fprintf(stderr, "bm-companion: %.*s\n%.*s", int(problem.size()), problem.data(), int(kUsage.size()),
               kUsage.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path, samplesFile, outFile;
  bool active = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
    const std::string value = argv[++i];
    if (arg == "--dial" || arg == "--listen") {
      path = value;
      active = arg == "--dial";
    } else if (arg == "--samples") {
      samplesFile = value;
    } else if (arg == "--out") {
      outFile = value;
    } else {
      return usage("unknown option " + std::string(arg));
    }
  }
  if (path.empty()) return usage("--dial or --listen is required");

  // Every sample is read before the link starts, so a bad file is told at once.
  task::Chan<api::QuerySample> samples(4096);
  if (!samplesFile.empty()) {
    std::ifstream in(samplesFile);
    if (!in) return usage("cannot read " + samplesFile);
    for (std::string line; std::getline(in, line);) {
      if (line.empty()) continue;
      const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      base::Result<api::QuerySample> s = api::Decode<api::QuerySample>(j);
      if (j.is_discarded() || !s) return usage("bad sample line: " + line);
      if (!samples.TrySend(std::move(*s))) return usage("too many samples");
    }
  }
  std::FILE* out = outFile.empty() ? stdout : std::fopen(outFile.c_str(), "a");
  if (out == nullptr) return usage("cannot write " + outFile);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any task starts, so all inherit it

  auto print = [out](common::Conn& conn, const task::Notice&) {
    common::RecordReader<common::MetricAgentData> in(conn);
    while (base::Result<common::MetricAgentData> d = in.Read()) {
      const nlohmann::json j = {{"Type", static_cast<int>(d->Type)}, {"Name", d->Name}, {"Value", d->Value}};
      std::fprintf(out, "%s\n", j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
      std::fflush(out);
    }
    return common::kCommRestart;
  };
  common::LinkSignals link =
      common::ConnectAgents(path, nullptr, "", active, task::Go, {print, common::SenderFunc(samples)});

  int signo = 0;
  sigwait(&stop, &signo);
  link.exitRequest->Close();
  link.exitCompleted->Wait();
  return 0;
}
