/*
 * Turns the agent's bytes into observations gathered in the caller's Batch. DecodeDatagram picks
 * the encoding by scanning the bytes and hands them to DecodePackets or DecodeTextLines, while
 * StreamDecoder buffers input until a whole packet is present. Both binary routes rest on
 * decodePacket, which appends a packet's observations in full or takes them back. Failures are
 * added to Batch::errors rather than returned: a binary error ends the decoding, since the next
 * packet's start is unknown, whereas a text error costs just its own line.
 */
#include "tools/bm-sink/decoder.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace sink {
namespace {

// size must be at most 8, as v holds eight bytes and earlier ones would be shifted out. The bytes
// 0x00 0x33 give 0 * 256 + 51 = 51.
uint64_t readBigEndian(const uint8_t* p, size_t size) {
  uint64_t v = 0;
  for (size_t i = 0; i < size; ++i) v = (v << 8) | p[i];
  return v;
}

// decodePacket decodes the packet at the start of bytes, appends its observations to out and
// returns its length. On error out is left as it was.
base::Result<size_t> decodePacket(std::span<const uint8_t> bytes, Batch& out) {
  if (bytes.size() < kHeaderSize) {
    return base::Err(fmt::format("truncated header: {} bytes", bytes.size()));
  }
  const size_t length = readBigEndian(&bytes[0], 2);
  // The unsigned length - pos below starts with pos at 16, so a smaller length would wrap to a
  // huge remainder and let reads run on.
  if (length < kHeaderSize) return base::Err(fmt::format("bad packet length {}", length));
  if (length > bytes.size()) {
    return base::Err(fmt::format("truncated packet: length {} but {} bytes present", length, bytes.size()));
  }
  const size_t count = readBigEndian(&bytes[2], 2);
  const uint64_t host = readBigEndian(&bytes[4], 8);
  const auto ts = static_cast<uint32_t>(readBigEndian(&bytes[12], 4));

  // Marks where this packet's observations begin, so that fail cuts off these and keeps those of
  // earlier packets.
  const size_t kept = out.observations.size();
  auto fail = [&](std::string message) {
    out.observations.resize(kept);
    return base::Err(std::move(message));
  };
  size_t pos = kHeaderSize;
  for (size_t i = 0; i < count; ++i) {
    // Compares what remains, measured against length rather than bytes.size(), so a record cannot
    // run into the next packet. pos stays at or below length, hence no wrap.
    if (length - pos < kRecordOverhead) {
      return fail(fmt::format("truncated record {} of {}: packet length {}", i + 1, count, length));
    }
    const double value = std::bit_cast<double>(readBigEndian(&bytes[pos], 8));
    const auto type = static_cast<char>(bytes[pos + 8]);
    const size_t nameLength = bytes[pos + 9];
    if (!IsMetricType(type)) {
      return fail(
          fmt::format("unknown type letter 0x{:02x} in record {}", static_cast<unsigned>(bytes[pos + 8]), i + 1));
    }
    pos += kRecordOverhead;
    if (length - pos < nameLength) {
      return fail(fmt::format("truncated record {} of {}: packet length {}", i + 1, count, length));
    }
    const auto* name = reinterpret_cast<const char*>(&bytes[pos]);
    out.observations.push_back({host, ts, std::string(name, nameLength), type, value});
    pos += nameLength;
  }
  // The records must fill the packet exactly. A 51-byte packet whose count says 2 instead of 3
  // leaves the loop at 40 and is refused here; a count that is too high already failed inside the
  // loop.
  if (pos != length) {
    return fail(fmt::format("packet length {} but its {} records end at {}", length, count, pos));
  }
  return length;
}

// parseDecimal reads the text encoding's number: plain decimal notation, never an exponent,
// or the non-finite forms "NaN", "+Inf" and "-Inf". scale moves the decimal point that many
// digits right before the text is read, so that microseconds become nanoseconds exactly as
// written rather than through a rounded multiplication.
base::Result<double> parseDecimal(std::string_view text, int scale) {
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "+Inf") return std::numeric_limits<double>::infinity();
  if (text == "-Inf") return -std::numeric_limits<double>::infinity();
  auto bad = [&] { return base::Err(fmt::format("bad value \"{}\"", text)); };

  // Only a minus counts as a sign. In "+1" the plus stays in whole and fails the digit check.
  std::string_view sign = text.starts_with('-') ? "-" : "";
  std::string_view rest = text.substr(sign.size());
  const size_t point = rest.find('.');
  std::string_view whole = rest.substr(0, point);
  std::string_view fraction = point == std::string_view::npos ? "" : rest.substr(point + 1);
  auto isDigits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Digits are required on both sides of a point, which rejects ".5" and "5."; a second point or
  // an exponent fails as a non-digit.
  if (!isDigits(whole) || (point != std::string_view::npos && !isDigits(fraction))) return bad();

  std::string shifted(sign);
  shifted += whole;
  // With scale 3, "1.5" moves the 5 and pads two zeros to give "1500", while "0.0000005" moves
  // three digits and gives "0000.0005". Scale 0 leaves the number as written.
  const size_t moved = std::min(fraction.size(), static_cast<size_t>(scale));
  shifted += fraction.substr(0, moved);
  shifted.append(scale - moved, '0');
  if (fraction.size() > moved) {
    shifted += '.';
    shifted += fraction.substr(moved);
  }
  double value = 0;
  const auto [end, ec] =
      std::from_chars(shifted.data(), shifted.data() + shifted.size(), value, std::chars_format::fixed);
  // A number outside double's range sets ec, so it is refused instead of turning into infinity.
  if (ec != std::errc() || end != shifted.data() + shifted.size()) return bad();
  return value;
}

// Splits at every single space and lets the field count decide the form: three fields are name,
// value and type, four have the host in front. A doubled or trailing space yields an empty field
// and is refused.
base::Result<Observation> decodeTextLine(std::string_view line, uint32_t ts) {
  std::vector<std::string_view> fields;
  for (size_t start = 0;;) {
    const size_t space = line.find(' ', start);
    // When no space is left, space is npos and the count exceeds what remains, so substr takes the
    // rest of the line.
    fields.push_back(line.substr(start, space - start));
    // A fifth field already proves the line malformed, so the rest is not split.
    if (space == std::string_view::npos || fields.size() > 4) break;
    start = space + 1;
  }
  if (fields.size() < 3 || fields.size() > 4) {
    return base::Err(fmt::format("text line \"{}\" does not have 3 or 4 fields", line));
  }
  if (std::ranges::any_of(fields, &std::string_view::empty)) {
    return base::Err(fmt::format("text line \"{}\" has an empty field", line));
  }
  Observation o;
  o.ts = ts;
  if (fields.size() == 4) {
    const std::string_view host = fields[0];
    // Parsing into the unsigned host refuses a minus sign and 2^64; the end check refuses trailing
    // characters, as in "12x".
    const auto [end, ec] = std::from_chars(host.data(), host.data() + host.size(), o.host);
    if (ec != std::errc() || end != host.data() + host.size()) {
      return base::Err(fmt::format("bad host \"{}\"", host));
    }
    // With the host gone, both forms have name, value and type at indexes 0, 1 and 2.
    fields.erase(fields.begin());
  }
  o.name = fields[0];
  std::string_view value = fields[1];
  const std::string_view type = fields[2];
  if (type.size() != 1 || !IsMetricType(type[0])) {
    return base::Err(fmt::format("unknown type \"{}\"", type));
  }
  o.type = type[0];
  int scale = 0;
  if (o.type == 't') {
    if (!value.ends_with("us")) return base::Err(fmt::format("duration \"{}\" lacks \"us\"", value));
    value.remove_suffix(2);
    scale = 3;
  }
  ASSIGN_OR_RETURN(o.value, parseDecimal(value, scale));
  return o;
}

}  // namespace

bool IsMetricType(char c) { return c == 'g' || c == 'd' || c == 'c' || c == 't'; }

void DecodePackets(std::span<const uint8_t> bytes, Batch& out) {
  while (!bytes.empty()) {
    auto length = decodePacket(bytes, out);
    if (!length) {
      out.errors.push_back(std::move(length).error());
      return;
    }
    ++out.packets;
    // The length returned lies between 16 and bytes.size(), so each round advances and subspan
    // stays in range.
    bytes = bytes.subspan(*length);
  }
}

void DecodeTextLines(std::string_view text, uint32_t ts, Batch& out) {
  while (!text.empty()) {
    const size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    // A last line without a newline is still decoded; text then becomes empty and ends the loop.
    text = newline == std::string_view::npos ? "" : text.substr(newline + 1);
    if (line.empty()) continue;
    auto o = decodeTextLine(line, ts);
    if (!o) {
      out.errors.push_back(std::move(o).error());
      continue;
    }
    out.observations.push_back(std::move(*o));
    ++out.packets;
  }
}

void DecodeDatagram(std::span<const uint8_t> bytes, uint32_t ts, Batch& out) {
  // all_of holds for an empty span, so an empty datagram takes the text route, whose loop does
  // nothing.
  const bool text = std::ranges::all_of(bytes, [](uint8_t b) { return b == '\n' || (b >= 0x20 && b < 0x7f); });
  if (text) {
    DecodeTextLines(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), ts, out);
  } else {
    DecodePackets(bytes, out);
  }
}

void StreamDecoder::Feed(std::span<const uint8_t> bytes, Batch& out) {
  if (failed_) return;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  auto fail = [&](base::Error error) {
    out.errors.push_back(std::move(error));
    failed_ = true;
    pending_ = {};
  };
  size_t pos = 0;
  while (pending_.size() - pos >= 2) {
    const size_t length = readBigEndian(&pending_[pos], 2);
    // Checked before waiting for more bytes, so a hopeless length fails once its two bytes are in,
    // not when the peer closes.
    if (length < kHeaderSize) return fail(base::Error(fmt::format("bad packet length {}", length)));
    if (pending_.size() - pos < length) break;  // wait for the rest
    auto decoded = decodePacket(std::span(pending_).subspan(pos, length), out);
    if (!decoded) return fail(std::move(decoded).error());
    ++out.packets;
    pos += length;
  }
  // Complete packets are dropped in one move after the loop, leaving at most the start of one
  // packet. The observations own copies of their names, so nothing refers to the erased bytes.
  pending_.erase(pending_.begin(), pending_.begin() + pos);
}

void StreamDecoder::Finish(Batch& out) {
  // A failed decoder has already reported its error, so closing adds no second one.
  if (!failed_ && !pending_.empty()) {
    out.errors.push_back(
        base::Error(fmt::format("connection closed inside a packet: {} bytes pending", pending_.size())));
  }
  pending_ = {};
}

}  // namespace sink
