/*
 * Exercises the datagram, stream and text decoders by comparing a Batch's observations, packet
 * count and error messages with expected values. The binary tests start from two good packets,
 * then split the bytes, cut them short or overwrite single bytes, and check that both binary
 * routes keep just what came before the fault. The text tests go through DecodeTextLines, with
 * good and bad lines mixed to show that one bad line does not affect its neighbours.
 */
#include "tools/bm-sink/decoder.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/bm-sink/test_packets.h"

namespace sink {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Plain strings let a test match the errors in order and in number with ElementsAre.
std::vector<std::string> Messages(const Batch& batch) {
  std::vector<std::string> messages;
  for (const auto& e : batch.errors) messages.push_back(e.Message());
  return messages;
}

TEST(DecodePackets, SeveralPacketsInOneDatagram) {
  Batch batch;
  // Going through DecodeDatagram also shows that these bytes are taken for binary. The 0 is a
  // timestamp for text lines and has no effect on packets, which carry their own.
  DecodeDatagram(Concat(kPacketA, kPacketB), 0, batch);
  std::vector<Observation> want = kObservationsA;
  want.push_back(kObservationB);
  EXPECT_THAT(batch.observations, ElementsAreArray(want));
  EXPECT_EQ(batch.packets, 2u);
  EXPECT_THAT(batch.errors, IsEmpty());
}

TEST(DecodePackets, EmptyDatagramYieldsNothing) {
  Batch batch;
  DecodeDatagram({}, 0, batch);
  EXPECT_THAT(batch.observations, IsEmpty());
  EXPECT_EQ(batch.packets, 0u);
  EXPECT_THAT(batch.errors, IsEmpty());
}

TEST(StreamDecoder, ReassemblesPacketsSplitAtEveryPosition) {
  const Bytes stream = Concat(kPacketA, kPacketB);
  std::vector<Observation> want = kObservationsA;
  want.push_back(kObservationB);
  // The bound is inclusive, so at split 0 and at stream.size() one of the two Feed calls gets an
  // empty span. The splits between fall inside length fields, headers and records and on the
  // border between the packets.
  for (size_t split = 0; split <= stream.size(); ++split) {
    SCOPED_TRACE(split);
    StreamDecoder decoder;
    Batch batch;
    decoder.Feed(std::span(stream).first(split), batch);
    decoder.Feed(std::span(stream).subspan(split), batch);
    // Finish reports leftover bytes as an error, so the empty error list below also proves that
    // nothing stayed pending.
    decoder.Finish(batch);
    EXPECT_THAT(batch.observations, ElementsAreArray(want));
    EXPECT_EQ(batch.packets, 2u);
    EXPECT_THAT(batch.errors, IsEmpty());
  }
  StreamDecoder decoder;
  Batch batch;
  // Single bytes cover the case where pending_ holds one byte, too few to read a length from.
  for (uint8_t byte : stream) decoder.Feed(std::span(&byte, 1), batch);
  EXPECT_THAT(batch.observations, ElementsAreArray(want));
}

// Every malformed input goes through both the datagram and the stream decoder; the packets
// before the fault are kept, the faulty one is not, and exactly one error names the fault.
TEST(Decoders, RejectMalformedPackets) {
  // The two messages can differ for the same bytes: a datagram's end is known, so a short packet
  // fails at once, while the stream waits for more and complains in Finish.
  struct Case {
    const char* what;
    Bytes bytes;
    size_t kept;  // observations decoded before the fault
    std::string datagramError;
    std::string streamError;
  };
  // The first two bytes read as length 0xdead = 57005, far above the 23 present, so the datagram
  // is truncated and the stream keeps waiting.
  const Bytes kNoise = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                        0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12};
  // Offsets used in kPacketA: bytes 0 and 1 hold the length 51, 2 and 3 the count 3, 24 and 37 the
  // type letters of records 1 and 2, and 49 the name length of record 3. Setting byte 49 to 2 asks
  // for bytes 50 and 51, one past the end.
  const std::vector<Case> cases = {
      {"header cut short", Bytes(kPacketA.begin(), kPacketA.begin() + 10), 0, "truncated header: 10 bytes",
       "connection closed inside a packet: 10 bytes pending"},
      {"length below the header", With(kPacketA, 1, 15), 0, "bad packet length 15", "bad packet length 15"},
      {"length zero", With(With(kPacketA, 0, 0), 1, 0), 0, "bad packet length 0", "bad packet length 0"},
      {"length past the end", With(kPacketA, 1, 52), 0, "truncated packet: length 52 but 51 bytes present",
       "connection closed inside a packet: 51 bytes pending"},
      {"more records counted than present", With(kPacketA, 3, 4), 0, "truncated record 4 of 4: packet length 51",
       "truncated record 4 of 4: packet length 51"},
      {"fewer records counted than present", With(kPacketA, 3, 2), 0, "packet length 51 but its 2 records end at 40",
       "packet length 51 but its 2 records end at 40"},
      {"name runs past the packet", With(kPacketA, 49, 2), 0, "truncated record 3 of 3: packet length 51",
       "truncated record 3 of 3: packet length 51"},
      {"unknown type letter", With(kPacketA, 37, 'x'), 0, "unknown type letter 0x78 in record 2",
       "unknown type letter 0x78 in record 2"},
      {"zero type byte", With(kPacketA, 24, 0), 0, "unknown type letter 0x00 in record 1",
       "unknown type letter 0x00 in record 1"},
      {"good packet then a bad one", Concat(kPacketA, With(kPacketB, 24, 'G')), 3,
       "unknown type letter 0x47 in record 1", "unknown type letter 0x47 in record 1"},
      {"good packet then a stray byte", Concat(kPacketA, {0x00}), 3, "truncated header: 1 bytes",
       "connection closed inside a packet: 1 bytes pending"},
      {"noise", kNoise, 0, "truncated packet: length 57005 but 23 bytes present",
       "connection closed inside a packet: 23 bytes pending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Batch datagram;
    // Calls DecodePackets directly, so the choice between text and binary plays no part in these
    // cases.
    DecodePackets(c.bytes, datagram);
    EXPECT_EQ(datagram.observations.size(), c.kept);
    // Each case that keeps observations has exactly one good packet before its fault, so a nonzero
    // kept means one packet.
    EXPECT_EQ(datagram.packets, c.kept ? 1u : 0u);
    EXPECT_THAT(Messages(datagram), ElementsAre(c.datagramError));

    StreamDecoder decoder;
    Batch stream;
    decoder.Feed(c.bytes, stream);
    // Cut-off input gets its error here and other faults get theirs in Feed; matching a single
    // message shows that the two do not both report.
    decoder.Finish(stream);
    EXPECT_EQ(stream.observations.size(), c.kept);
    EXPECT_THAT(Messages(stream), ElementsAre(c.streamError));
  }
}

TEST(StreamDecoder, StaysFailedAfterAMalformedPacket) {
  StreamDecoder decoder;
  Batch batch;
  // The bad letter sits in record 2, so record 1 was already appended and must be taken back. The
  // empty observations below check that, and also that the good packet fed afterwards is ignored.
  decoder.Feed(With(kPacketA, 37, 'x'), batch);
  ASSERT_TRUE(decoder.failed());
  decoder.Feed(kPacketA, batch);
  decoder.Finish(batch);
  EXPECT_THAT(batch.observations, IsEmpty());
  EXPECT_EQ(batch.errors.size(), 1u);
}

// No single corrupted byte, whatever its value, may crash either decoder or yield more than one
// error; run under the address and undefined-behaviour sanitizers.
TEST(Decoders, SurviveEveryCorruptedByte) {
  const Bytes good = Concat(kPacketA, kPacketB);
  for (size_t at = 0; at < good.size(); ++at) {
    // All 256 values include the byte's own, so the uncorrupted input is covered as well.
    for (int value = 0; value < 256; ++value) {
      const Bytes bad = With(good, at, static_cast<uint8_t>(value));
      Batch datagram;
      DecodeDatagram(bad, 1, datagram);
      StreamDecoder decoder;
      Batch stream;
      // Splitting just before the corrupted byte makes the decoder stop there and resume with it
      // as the first new byte.
      decoder.Feed(std::span(bad).first(at), stream);
      decoder.Feed(std::span(bad).subspan(at), stream);
      decoder.Finish(stream);
      // One error is the limit because binary decoding ends at its first. The text route, which
      // could report several, is out of reach: kPacketA has zero bytes at offsets 0 and 2, and a
      // single change leaves at least one of them.
      ASSERT_LE(datagram.errors.size(), 1u) << at << " " << value;
      ASSERT_LE(stream.errors.size(), 1u) << at << " " << value;
    }
  }
}

TEST(DecodeTextLines, DecodesEveryLineForm) {
  // Ten lines carry data; the final lone newline makes an empty line, which must add neither an
  // observation nor an error.
  const std::string text =
      "42 mysql.status.questions 1234 d\n"
      "mysql.status.threads_running 3 g\n"  // host 0 is left out
      "7 big 1000000000000000000000 g\n"    // 1e21 in plain notation
      "7 small -0.000125 c\n"
      "7 query_time 1.5us t\n"  // nanoseconds shown in microseconds
      "7 exact_time 123456.789us t\n"
      "7 tiny_time 0.0000005us t\n"
      "7 missing NaN g\n"
      "7 up +Inf g\n"
      "18446744073709551615 down -Inf g\n"
      "\n";
  Batch batch;
  DecodeTextLines(text, 1700000000, batch);
  const double inf = std::numeric_limits<double>::infinity();
  const uint32_t ts = 1700000000;
  // Stops the test on a wrong count, since the checks below index up to 9.
  ASSERT_EQ(batch.observations.size(), 10u);
  EXPECT_THAT(Messages(batch), IsEmpty());
  EXPECT_EQ(batch.packets, 10u);
  EXPECT_EQ(batch.observations[0], (Observation{42, ts, "mysql.status.questions", 'd', 1234}));
  EXPECT_EQ(batch.observations[1], (Observation{0, ts, "mysql.status.threads_running", 'g', 3}));
  EXPECT_EQ(batch.observations[2], (Observation{7, ts, "big", 'g', 1e21}));
  EXPECT_EQ(batch.observations[3], (Observation{7, ts, "small", 'c', -0.000125}));
  EXPECT_EQ(batch.observations[4], (Observation{7, ts, "query_time", 't', 1500}));
  // Exact equality works because the point is moved in the text: "123456.789" becomes "123456789"
  // before it is converted, with no multiplication to round.
  EXPECT_EQ(batch.observations[5], (Observation{7, ts, "exact_time", 't', 123456789}));
  EXPECT_EQ(batch.observations[6], (Observation{7, ts, "tiny_time", 't', 0.0005}));
  // NaN is unequal to itself, so comparing whole Observations would fail here.
  EXPECT_TRUE(std::isnan(batch.observations[7].value));
  EXPECT_EQ(batch.observations[8].value, inf);
  EXPECT_EQ(batch.observations[9], (Observation{UINT64_MAX, ts, "down", 'g', -inf}));
}

TEST(DecodeTextLines, RejectsMalformedLinesOneByOne) {
  struct Case {
    const char* line;
    const char* error;
  };
  // Several rows depend on the order of the checks. "m 1 g " has four fields, and its empty last
  // one is reported before "m" could be tried as a host. In "m us t" removing the suffix leaves no
  // digits, so the value is bad, while "m 1.5us g" keeps the suffix because the type is not 't'.
  const std::vector<Case> cases = {
      {"m 12 q", "unknown type \"q\""},
      {"m 12 gg", "unknown type \"gg\""},
      {"m 12", "text line \"m 12\" does not have 3 or 4 fields"},
      {"1 2 m 12 g", "text line \"1 2 m 12 g\" does not have 3 or 4 fields"},
      {"m  1 g", "text line \"m  1 g\" has an empty field"},
      {"m 1 g ", "text line \"m 1 g \" has an empty field"},
      {"abc m 1 g", "bad host \"abc\""},
      {"-1 m 1 g", "bad host \"-1\""},
      {"18446744073709551616 m 1 g", "bad host \"18446744073709551616\""},  // 2^64
      {"m 1e5 g", "bad value \"1e5\""},                                     // never an exponent
      {"m .5 g", "bad value \".5\""},
      {"m 5. g", "bad value \"5.\""},
      {"m +1 g", "bad value \"+1\""},
      {"m inf g", "bad value \"inf\""},
      {"m 0x10 g", "bad value \"0x10\""},
      {"m 1.5 t", "duration \"1.5\" lacks \"us\""},
      {"m 1.5us g", "bad value \"1.5us\""},
      {"m us t", "bad value \"\""},
  };
  std::string text;
  std::vector<std::string> want;
  for (const Case& c : cases) {
    text += c.line;
    text += "\nok 1 g\n";  // a good line after each bad one still counts
    want.push_back(c.error);
  }
  Batch batch;
  DecodeTextLines(text, 5, batch);
  // The messages must come in input order, one for each bad line.
  EXPECT_THAT(Messages(batch), ElementsAreArray(want));
  EXPECT_EQ(batch.observations.size(), cases.size());
  EXPECT_EQ(batch.packets, cases.size());
}

TEST(DecodeDatagram, TellsTextFromBinary) {
  Batch text;
  DecodeDatagram(Bytes{'m', ' ', '1', ' ', 'g', '\n'}, 9, text);
  // The timestamp 9 comes from the call, as a text line has none.
  EXPECT_THAT(text.observations, ElementsAre(Observation{0, 9, "m", 'g', 1}));

  Batch garbage;  // printable, so read as text, and rejected as such
  // There is no closing newline, which shows that an unterminated last line is still examined.
  DecodeDatagram(Bytes{'h', 'e', 'l', 'l', 'o'}, 9, garbage);
  EXPECT_THAT(Messages(garbage), ElementsAre("text line \"hello\" does not have 3 or 4 fields"));
}

}  // namespace
}  // namespace sink
