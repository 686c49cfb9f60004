/*
 * Passes each decoded observation to the text output, the JSON output and the watchers, then logs
 * the batch's errors and adds to the counters. Record flushes once per batch, not per line. A null
 * stream is skipped wherever it would be written.
 */
#include "tools/bm-sink/recorder.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace sink {
void WriteLine(std::FILE* f, std::string_view line) {
  // The unlocked calls below are valid only while this thread holds the stream's lock.
  flockfile(f);
  fwrite_unlocked(line.data(), 1, line.size(), f);
  fputc_unlocked('\n', f);
  funlockfile(f);
}

std::string FormatPrintLine(const Observation& o) {
  return fmt::format("{} {} {} {} {}", o.host, o.ts, o.name, o.type, o.value);
}

std::string FormatJsonLine(const Observation& o) {
  nlohmann::ordered_json j;
  j["host"] = o.host;
  j["ts"] = o.ts;
  j["name"] = o.name;
  // Made a string because the JSON library would store a plain char as a number, 'g' as 103.
  j["type"] = std::string(1, o.type);
  j["value"] = o.value;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void Recorder::Record(std::string_view source, const Batch& batch) {
  for (const Observation& o : batch.observations) {
    if (print_) WriteLine(print_, FormatPrintLine(o));
    if (json_) WriteLine(json_, FormatJsonLine(o));
    for (Watcher* w : watchers_) w->Observe(o);
  }
  for (const base::Error& e : batch.errors) Log(fmt::format("{}: {}", source, e.Message()));
  counters_.observations += batch.observations.size();
  counters_.packets += batch.packets;
  counters_.errors += batch.errors.size();
  if (print_) std::fflush(print_);
  if (json_) std::fflush(json_);
}

void Recorder::Log(std::string_view message) {
  if (!log_) return;
  WriteLine(log_, fmt::format("bm-sink: {}", message));
  std::fflush(log_);
}

}  // namespace sink
