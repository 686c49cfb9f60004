/*
 * Checks both output forms and the rules for where a packet ends. One test compares the binary
 * packet with an image written out by hand; the others read packets back through a small decoder
 * that shares no code with the encoder beyond the header size. The splitting test advances through
 * a list by the count each call returns, as a sender would. The text cases compare whole lines.
 */
#include "zarn-core/aggrwire/encoding.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace aggrwire {
namespace {

using telemetry::Observation;

uint64_t readBigEndian(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// decode reads a packet back into observations, checking that its stated length is `bytes`.
std::vector<Observation> decode(std::span<const uint8_t> packet) {
  // EXPECT is used because a fatal ASSERT needs a function returning void; after a mismatch here
  // decoding carries on.
  EXPECT_EQ(readBigEndian(packet.data(), 2), packet.size());
  const size_t count = readBigEndian(packet.data() + 2, 2);
  const uint64_t host = readBigEndian(packet.data() + 4, 8);
  const auto timestamp = static_cast<ts::Ts>(readBigEndian(packet.data() + 12, 4));
  std::vector<Observation> out;
  size_t at = kHeaderSize;
  for (size_t i = 0; i < count; ++i) {
    Observation o;
    o.Host = host;
    o.Timestamp = timestamp;
    o.Value = std::bit_cast<double>(readBigEndian(packet.data() + at, 8));
    o.Type = static_cast<char>(packet[at + 8]);
    const size_t length = packet[at + 9];
    o.Name.assign(reinterpret_cast<const char*>(packet.data() + at + 10), length);
    out.push_back(std::move(o));
    at += 10 + length;
  }
  // Landing exactly on the end shows that the record lengths add up and that no stray bytes follow
  // the last record.
  EXPECT_EQ(at, packet.size());
  return out;
}

// Every byte of the host and of the timestamp differs, so a wrong byte order or a shifted field
// shows up. Sharing both values across observations also meets the encoder's one-sample
// requirement.
Observation obs(std::string name, double value, char type = 'g') {
  return {.Host = 0x0102030405060708, .Name = std::move(name), .Value = value, .Type = type, .Timestamp = 0x0A0B0C0D};
}

TEST(EncodeBinary, WritesHeaderAndRecordsBigEndian) {
  const std::vector<Observation> list = {obs("ab", 1.0, 'd'), obs("c", -2.5, 't')};
  std::array<uint8_t, kDatagramPacketCapacity> buf{};
  const Packet p = encodeObservationsBinbuf(list, buf);
  // The stated length is 16 for the header, 10 + 2 for the first record and 10 + 1 for the second:
  // 39, or 0x27.
  const std::vector<uint8_t> want = {
      0x00, 0x27,                                                        // length 39
      0x00, 0x02,                                                        // two records
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,                    // host
      0x0A, 0x0B, 0x0C, 0x0D,                                            // timestamp
      0x3F, 0xF0, 0,    0,    0,    0,    0,    0,    'd', 2, 'a', 'b',  // 1.0
      0xC0, 0x04, 0,    0,    0,    0,    0,    0,    't', 1, 'c',       // -2.5
  };
  EXPECT_EQ(p.observations, 2u);
  ASSERT_EQ(p.bytes, want.size());
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + p.bytes), want);
}

TEST(EncodeBinary, SplitsIntoDatagramsThatFit) {
  std::vector<Observation> list;
  for (int i = 0; i < 60; ++i) {
    // Starting at 10 keeps the suffix at two digits for all 60 names, so each record takes exactly
    // 40 bytes.
    list.push_back(obs(std::string(28, 'm') + std::to_string(10 + i), i, 'c'));  // 30-byte names
  }
  std::array<uint8_t, kDatagramPacketCapacity> buf{};
  std::vector<Observation> decoded;
  std::span<const Observation> rest(list);
  int packets = 0;
  while (!rest.empty()) {
    const Packet p = encodeObservationsBinbuf(rest, buf);
    // After the header 492 bytes remain, which hold 12 records of 40 with 12 bytes left over; 60
    // observations therefore need 5 packets. Being fatal, this check also keeps the loop from
    // spinning if a call returned 0.
    ASSERT_EQ(p.observations, 12u);
    ASSERT_EQ(p.bytes, 16u + 12 * 40);
    for (auto& o : decode(std::span(buf).first(p.bytes))) decoded.push_back(std::move(o));
    rest = rest.subspan(p.observations);
    ++packets;
  }
  EXPECT_EQ(packets, 5);
  // Comparing the whole lists covers order, host and timestamp across packet borders, not just the
  // number of records.
  EXPECT_EQ(decoded, list);
}

TEST(EncodeBinary, StopsBeforeWhatCannotBeCarried) {
  std::array<uint8_t, kStreamPacketCapacity> stream{};
  // Behind the header 48 bytes remain, so one record can have a name of at most 38. After a record
  // named "a" takes 11, 37 are left, one too few for a 28-byte name.
  std::array<uint8_t, 64> small{};
  const std::string longest(kMaxNameLength, 'x');
  struct Case {
    const char* what;
    std::vector<Observation> list;
    std::span<uint8_t> buf;
    size_t want;
  } cases[] = {
      {"255-byte name is the longest carried", {obs(longest, 1)}, stream, 1},
      {"256-byte name first", {obs(longest + "x", 1), obs("a", 1)}, stream, 0},
      {"256-byte name after one", {obs("a", 1), obs(longest + "x", 1), obs("b", 1)}, stream, 1},
      {"unknown type letter", {obs("a", 1), obs("b", 1, 'x')}, stream, 1},
      {"record larger than the buffer", {obs(std::string(39, 'x'), 1)}, small, 0},
      {"record that exactly fills the buffer", {obs(std::string(38, 'x'), 1)}, small, 1},
      {"second record one byte too long", {obs("a", 1), obs(std::string(28, 'x'), 1)}, small, 1},
      {"nothing to encode", {}, small, 0},
  };
  for (const auto& c : cases) {
    // The first byte of a packet is the high byte of its length, at most 0x1E for the larger
    // buffer, so a surviving 0xEE proves that no header was written.
    std::ranges::fill(c.buf, 0xEE);
    const Packet p = encodeObservationsBinbuf(c.list, c.buf);
    EXPECT_EQ(p.observations, c.want) << c.what;
    if (p.observations == 0) {
      EXPECT_EQ(p.bytes, 0u) << c.what;
      EXPECT_EQ(c.buf[0], 0xEE) << c.what << ": nothing may be written";
    } else {
      EXPECT_EQ(decode(c.buf.first(p.bytes)).size(), c.want) << c.what;
    }
  }
}

TEST(EncodeText, Lines) {
  struct Case {
    Observation o;
    const char* want;
  } cases[] = {
      {{.Host = 42, .Name = "mysql.status.questions", .Value = 1234, .Type = 'd'}, "42 mysql.status.questions 1234 d"},
      {{.Host = 0, .Name = "a.b", .Value = 7, .Type = 'g'}, "a.b 7 g"},  // host 0 left out
      {{.Name = "big", .Value = 1e21, .Type = 'g'}, "big 1000000000000000000000 g"},
      {{.Name = "tiny", .Value = 1e-7, .Type = 'g'}, "tiny 0.0000001 g"},
      {{.Name = "frac", .Value = 0.1, .Type = 'c'}, "frac 0.1 c"},
      {{.Name = "neg", .Value = -2.5, .Type = 'g'}, "neg -2.5 g"},
      {{.Name = "lat", .Value = 1500, .Type = 't'}, "lat 1.5us t"},  // nanoseconds shown in us
      {{.Name = "lat", .Value = 3e9, .Type = 't'}, "lat 3000000us t"},
      {{.Name = "nan", .Value = std::nan(""), .Type = 'g'}, "nan NaN g"},
      {{.Name = "inf", .Value = -HUGE_VAL, .Type = 'g'}, "inf -Inf g"},
      {{.Host = UINT64_MAX, .Name = "h", .Value = 0, .Type = 'g'}, "18446744073709551615 h 0 g"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the encoder appends and leaves earlier text
    // alone.
    std::string out = "prefix|";
    encodeObservation(c.o, out);
    EXPECT_EQ(out, std::string("prefix|") + c.want);
  }
}

}  // namespace
}  // namespace aggrwire
