// Decoders for what the agent writes to its aggregator: binary packets (on a Unix stream, back
// to back; over UDP, one or more per datagram) and text lines (over UDP, newline-separated).
//
// Binary packet, all integers big-endian:
//   0  u16 total length, header included     4  u64 host ID
//   2  u16 number of records                12  u32 timestamp (Unix seconds)
//   16 records: f64 value, u8 type letter, u8 name length L, L name bytes
// Text line: ["<host> "]<name> <value> <type>, where a 't' value is written in microseconds
// with the suffix "us" ("mysql.query_time 1.5us t"), and host 0 is left out.
//
//   sink::Batch batch;
//   sink::DecodeDatagram(bytes, now, batch);
//   for (const auto& o : batch.observations) ...;   // batch.errors: what was rejected
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-core/base/result.h"

namespace sink {

inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kRecordOverhead = 10;

// Observation is one decoded value. For type 't' the value is in nanoseconds, whichever
// encoding carried it.
struct Observation {
  uint64_t host = 0;
  uint32_t ts = 0;
  std::string name;
  char type = 0;
  double value = 0;

  friend bool operator==(const Observation&, const Observation&) = default;
};

// Batch collects what one read or one datagram yielded: the observations, the number of units
// decoded intact (binary packets or text lines) and one error per rejected unit.
struct Batch {
  std::vector<Observation> observations;
  uint64_t packets = 0;
  std::vector<base::Error> errors;
};

// IsMetricType reports whether c is one of the type letters 'g', 'd', 'c' and 't'.
bool IsMetricType(char c);

// DecodePackets decodes the binary packets that fill bytes exactly (one datagram). It stops at
// the first malformed packet, adding its error: the packet boundaries after it are unknown, so
// the rest of bytes is dropped. Observations of the packets before it are kept.
void DecodePackets(std::span<const uint8_t> bytes, Batch& out);

// DecodeTextLines decodes newline-separated text lines; empty lines are skipped. Text lines
// carry no timestamp, so every observation gets ts. Each malformed line adds an error and the
// other lines still count.
void DecodeTextLines(std::string_view text, uint32_t ts, Batch& out);

// DecodeDatagram decodes one datagram of either encoding: text when every byte is printable
// ASCII or a newline, else binary packets. A binary packet always holds a byte below 0x20 that
// is no newline unless it is over 25 kB with over 2559 records, which the agent never sends. An
// empty datagram (the agent's reachability probe) yields nothing.
void DecodeDatagram(std::span<const uint8_t> bytes, uint32_t ts, Batch& out);

// StreamDecoder reassembles binary packets from a byte stream read in arbitrary pieces. Memory
// is bounded by one packet (at most 64 KiB) plus one read. Thread-compatible.
class StreamDecoder {
 public:
  // Feed decodes every packet completed by bytes. A malformed packet adds its error and fails
  // the decoder for good: the connection must then be closed, since the stream can no longer be
  // framed. Feeding a failed decoder does nothing.
  void Feed(std::span<const uint8_t> bytes, Batch& out);

  // Finish is called when the peer closed the stream; a packet left incomplete is an error.
  void Finish(Batch& out);

  bool failed() const { return failed_; }

 private:
  std::vector<uint8_t> pending_;
  bool failed_ = false;
};

}  // namespace sink
