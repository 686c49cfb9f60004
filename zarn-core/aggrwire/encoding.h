// The two wire forms of observations understood by the aggregator.
//
// Binary packet (all integers big-endian): a 16-byte header {u16 total length, u16 record
// count, u64 host, u32 timestamp} followed by records {f64 value bits, u8 type letter, u8 name
// length L, L name bytes}. Packets carry no trailer and simply follow one another on a stream.
//
// Text line: ["<host> "]<name> <value> <type>, the host left out when 0, the value in plain
// decimal (never an exponent) with the fewest digits that read back exactly. A duration ('t',
// held in nanoseconds) is written in microseconds with the unit: "db.lock_wait 1.5us t".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "zarn-core/telemetry/telemetry.h"

namespace aggrwire {

inline constexpr size_t kHeaderSize = 16;
// Largest packet a stream write carries.
inline constexpr size_t kStreamPacketCapacity = 7735;
// Largest datagram: the minimum IPv4 reassembly size less IP and UDP headers, so a packet is
// never fragmented on any path.
inline constexpr size_t kDatagramPacketCapacity = 508;
// A record stores its name length in one byte.
inline constexpr size_t kMaxNameLength = 255;

// Encodable is false for an observation no record can carry: a name longer than
// kMaxNameLength or a type letter other than 'g', 'd', 'c' and 't'.
bool Encodable(const telemetry::Observation& observation);

// Packet describes what encodeObservationsBinbuf wrote.
struct Packet {
  size_t observations = 0;  // records in the packet; 0 means nothing was written
  size_t bytes = 0;         // packet length, header included
};

// encodeObservationsBinbuf writes into buf one packet holding the longest prefix of
// observations that fits in buf.size() bytes (at most 65535, the largest length the header
// can state), taking host and timestamp from the first observation. The prefix also ends
// before the first observation that is not Encodable, so a record is never corrupt.
// REQUIRES: all observations come from one sample (one host, one timestamp).
Packet encodeObservationsBinbuf(std::span<const telemetry::Observation> observations, std::span<uint8_t> buf);

// encodeObservation appends the text line of observation to out, without a newline:
// "42 mysql.status.questions 1234 d"; host 0 is left out; a 't' value of 1500 is "1.5us".
void encodeObservation(const telemetry::Observation& observation, std::string& out);

}  // namespace aggrwire
