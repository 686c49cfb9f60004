/*
 * Compares the print and JSON formats with expected lines for edge values, then runs a Recorder on
 * in-memory files to check its output, log and counters, and once more with no outputs at all.
 */
#include "tools/bm-sink/recorder.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include <gtest/gtest.h>

#include "tools/bm-sink/mem_file.h"

namespace sink {
namespace {

TEST(Format, PrintAndJsonLines) {
  struct Case {
    Observation o;
    const char* print;
    const char* json;
  };
  // The two formats differ for whole values: 1234 prints as 1234, while the JSON library keeps it
  // recognizable as a double and writes 1234.0.
  const std::vector<Case> cases = {
      {{42, 1700000000, "mysql.status.questions", 'd', 1234},
       "42 1700000000 mysql.status.questions d 1234",
       R"({"host":42,"ts":1700000000,"name":"mysql.status.questions","type":"d","value":1234.0})"},
      // shortest round-trip form, in both outputs
      {{0, 1, "a", 'g', 0.1}, "0 1 a g 0.1", R"({"host":0,"ts":1,"name":"a","type":"g","value":0.1})"},
      {{0, 1, "a", 'g', 1e21}, "0 1 a g 1e+21", R"({"host":0,"ts":1,"name":"a","type":"g","value":1e+21})"},
      // the full unsigned ranges
      {{UINT64_MAX, UINT32_MAX, "t", 't', 1500},
       "18446744073709551615 4294967295 t t 1500",
       R"({"host":18446744073709551615,"ts":4294967295,"name":"t","type":"t","value":1500.0})"},
      // JSON has no NaN: null keeps the line readable
      {{1, 1, "n", 'g', std::numeric_limits<double>::quiet_NaN()},
       "1 1 n g nan",
       R"({"host":1,"ts":1,"name":"n","type":"g","value":null})"},
      // a binary name need not be UTF-8; quotes and control bytes are escaped
      {{1, 1, "a\xff\"\n", 'c', -2},
       "1 1 a\xff\"\n c -2",
       R"({"host":1,"ts":1,"name":"a)"
       "\xef\xbf\xbd"
       R"(\"\n","type":"c","value":-2.0})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatPrintLine(c.o), c.print);
    EXPECT_EQ(FormatJsonLine(c.o), c.json);
  }
}

TEST(Recorder, WritesFlushesLogsAndCounts) {
  MemFile print, json, log;
  Recorder recorder(print.get(), json.get(), log.get());
  Batch batch;
  batch.observations = {{7, 9, "a", 'g', 1.5}, {7, 9, "b", 'c', 2}};
  batch.packets = 1;
  batch.errors = {base::Error("bad packet length 3")};
  recorder.Record("udp 127.0.0.1:1 from 127.0.0.1:2", batch);

  // Text sees only flushed output, and the streams are still open here, so these comparisons also
  // show that Record flushes print and JSON and that Log flushes its own stream.
  EXPECT_EQ(print.Text(), "7 9 a g 1.5\n7 9 b c 2\n");
  EXPECT_EQ(json.Text(),
            "{\"host\":7,\"ts\":9,\"name\":\"a\",\"type\":\"g\",\"value\":1.5}\n"
            "{\"host\":7,\"ts\":9,\"name\":\"b\",\"type\":\"c\",\"value\":2.0}\n");
  EXPECT_EQ(log.Text(), "bm-sink: udp 127.0.0.1:1 from 127.0.0.1:2: bad packet length 3\n");

  // Recording the same batch again shows that counters add up across calls: 2 + 2 observations, 1
  // + 1 packets and 1 + 1 errors.
  recorder.Record("x", batch);
  EXPECT_EQ(recorder.counters().observations, 4u);
  EXPECT_EQ(recorder.counters().packets, 2u);
  EXPECT_EQ(recorder.counters().errors, 2u);
}

// With every output null, Record must skip the writing and the flushing, and Log must return
// early, yet the observation and the error still count.
TEST(Recorder, OutputsAreOptional) {
  Recorder recorder(nullptr, nullptr, nullptr);
  Batch batch;
  batch.observations = {{1, 1, "a", 'g', 1}};
  batch.errors = {base::Error("e")};
  recorder.Record("x", batch);
  EXPECT_EQ(recorder.counters().observations, 1u);
  EXPECT_EQ(recorder.counters().errors, 1u);
}

}  // namespace
}  // namespace sink
