// Recorder writes what the sink decoded to its outputs and keeps the sink's counters.
//
//   sink::Recorder recorder(stdout, jsonFile, stderr);
//   recorder.Record("udp 127.0.0.1:8034", batch);
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "tools/bm-sink/decoder.h"
#include "tools/bm-sink/watcher.h"

namespace sink {

// WriteLine writes line and a newline to f as one piece, so that lines written by several
// threads to one stream never interleave.
void WriteLine(std::FILE* f, std::string_view line);

// FormatPrintLine gives "<host> <ts> <name> <type> <value>" with the value in the shortest form
// that reads back to the same double. No newline.
std::string FormatPrintLine(const Observation& o);

// FormatJsonLine gives {"host":..,"ts":..,"name":..,"type":"g","value":..} on one line, no
// newline. Name bytes that are not valid UTF-8 become U+FFFD; a non-finite value is null.
std::string FormatJsonLine(const Observation& o);

struct Counters {
  uint64_t observations = 0;
  uint64_t packets = 0;
  uint64_t errors = 0;
};

// Recorder is single-threaded: it belongs to the thread of the sink's event loop.
class Recorder {
 public:
  // print, json and log may each be null for no such output; none is owned, nor are the
  // watchers, which are shown every observation.
  Recorder(std::FILE* print, std::FILE* json, std::FILE* log, std::vector<Watcher*> watchers = {})
      : print_(print), json_(json), log_(log), watchers_(std::move(watchers)) {}

  // Record writes every observation of batch to the print and JSON outputs, logs each error
  // as "bm-sink: <source>: <error>", counts all of them and flushes, so a reader of the outputs
  // sees each datagram or read as soon as it was handled.
  void Record(std::string_view source, const Batch& batch);

  // Log writes one diagnostic line "bm-sink: <message>" to the log output and flushes it.
  void Log(std::string_view message);

  const Counters& counters() const { return counters_; }

 private:
  std::FILE* const print_;
  std::FILE* const json_;
  std::FILE* const log_;
  const std::vector<Watcher*> watchers_;
  Counters counters_;
};

}  // namespace sink
