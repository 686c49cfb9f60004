/*
 * Runs the logging calls for real and compares the exact lines that reach an output. LogTest puts
 * a capturing output, a fixed clock and known flags into the process-wide writer before a test and
 * restores the output, clock, flags and level afterwards, so its tests share global state and must
 * not overlap. Other tests give a writer of their own a failing output, let several threads write
 * to a rotating file, or receive syslog datagrams on a local socket. Calls that end the process
 * are run in a child process, where their exit status and standard error can be checked.
 */
#include "zarn-log/log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zarn-log/syslog_output.h"

namespace logging {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Holds only a pointer to the test's vector, so the vector must outlive the output. LogTest
// ensures this by taking the output out of the writer in TearDown, before its members are
// destroyed.
class CaptureOutput final : public Output {
 public:
  explicit CaptureOutput(std::vector<std::string>* lines) : lines_(lines) {}
  base::Status Write(std::string_view line) override {
    lines_->emplace_back(line);
    return {};
  }

 private:
  std::vector<std::string>* lines_;
};

// "{pid}" in an expected line stands for this process's ID.
std::string WithPid(std::string text) {
  // 5 is the length of "{pid}". Only the first occurrence is replaced: for process 42, "pid[{pid}]
  // done" becomes "pid[42] done".
  if (size_t at = text.find("{pid}"); at != std::string::npos) text.replace(at, 5, std::to_string(getpid()));
  return text;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The expected lines carry literal times, so the zone has to be fixed; tzset makes the C
    // library read the changed TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    // Noon UTC on 1 May 2024, which is the "2024/05/01 12:00:00" at the start of the expected
    // lines.
    Raw().SetClock([] { return sys_days{2024y / May / 1} + 12h; });
    // SetOutput hands back the output it replaces; it is kept for TearDown.
    saved_ = Raw().SetOutput(std::make_unique<CaptureOutput>(&lines_));
    // The first argument names the flags to set and the second those to clear.
    Raw().UpdateFlags(kDate | kTime, 0);
    SetLevel(kInfo);
  }
  void TearDown() override {
    // The capturing output comes back as the return value and is destroyed here, while lines_
    // still exists.
    Raw().SetOutput(std::move(saved_));
    Raw().SetClock(system_clock::now);
    Raw().UpdateFlags(kDate | kTime, 0);
    SetLevel(kInfo);
  }

  std::vector<std::string> lines_;
  std::unique_ptr<Output> saved_;
};

TEST_F(LogTest, LineLayoutPerLevel) {
  struct Case {
    int level;
    std::function<void()> log;
    std::string expected;  // empty: suppressed
  };
  // The pid field follows the level in force, not the level of the line: a WARN line has no pid at
  // kWarn, but the last case logs WARN at kInfo and has one.
  const Case cases[] = {
      {kInfo, [] { Printf("Query Metrics method: {}", "on-host"); },
       "2024/05/01 12:00:00 [INFO] pid[{pid}] Query Metrics method: on-host\n"},
      {kInfo, [] { Debug("hidden"); }, ""},
      {kInfo, [] { Write(kVerbose, "hidden"); }, ""},
      {kInfo, [] { Print("done\n"); }, "2024/05/01 12:00:00 [INFO] pid[{pid}] done\n"},  // no second newline
      {kWarn, [] { Print("hidden"); }, ""},
      {kWarn, [] { Warn("disk ", 90, "%"); }, "2024/05/01 12:00:00 [WARN] disk 90%\n"},  // no pid below INFO
      {kError, [] { Write(kError, "broken"); }, "2024/05/01 12:00:00 [ERROR] broken\n"},
      {kError, [] { Warnln("hidden"); }, ""},
      {kVerbose, [] { Writef(kVerbose, "v{}", 1); }, "2024/05/01 12:00:00 [VERBOSE] pid[{pid}] v1\n"},
      {kDebug, [] { Debugln("a", 1); }, "2024/05/01 12:00:00 [DEBUG] pid[{pid}] a 1\n"},
      {kDebug, [] { Write(kDisabled, "never a line level"); }, ""},
      {kDisabled, [] { Warn("hidden"); }, ""},
      {kDisabled, [] { Write(kFatal, "hidden"); }, ""},
      {kInfo, [] { Logger().Warnf("via {}", "adapter"); }, "2024/05/01 12:00:00 [WARN] pid[{pid}] via adapter\n"},
  };
  for (const Case& c : cases) {
    lines_.clear();
    SetLevel(c.level);
    c.log();
    if (c.expected.empty()) {
      EXPECT_THAT(lines_, IsEmpty()) << "level " << c.level;
    } else {
      EXPECT_THAT(lines_, ElementsAre(WithPid(c.expected))) << "level " << c.level;
    }
  }
}

TEST_F(LogTest, OperandsInPlainLineAndFormattedForms) {
  // With date and time cleared, and no pid at kWarn, a line is just "[WARN] ", the message and a
  // newline.
  Raw().UpdateFlags(0, kDate | kTime);
  SetLevel(kWarn);
  const char* null_text = nullptr;
  struct Case {
    std::function<void()> log;
    std::string message;
  };
  // In the first case 1 and 2 are neighbours that are not text, hence "1 2", and so are 3.5 and
  // true, hence "3.5 true". Strings, string views and the character 'c' count as text and join
  // without a space.
  const Case cases[] = {
      // Plain: a space only between two operands that are not text.
      {[] { Warn("a", 1, 2, "b", 3.5, true, 'c', std::string("s"), std::string_view("v")); }, "a1 2b3.5 truecsv"},
      {[] { Warn(7); }, "7"},
      // Line: a space between every two operands.
      {[] { Warnln("a", 1, 2, "b", 3.5, true); }, "a 1 2 b 3.5 true"},
      {[] { Warnf("{}/{:.2f}/{:x}", "x", 0.5, 255); }, "x/0.50/ff"},
      // Bad operands are reported in the line instead of faulting.
      {[&] { Warn("p=", null_text); }, "p=(null)"},
      {[&] { Warnf("p={}", null_text); }, "!(format error: string pointer is null)"},
  };
  for (const Case& c : cases) {
    lines_.clear();
    c.log();
    EXPECT_THAT(lines_, ElementsAre("[WARN] " + c.message + "\n"));
  }
}

// Whatever a text from outside holds, it stays on its own line and prints as it is.
TEST_F(LogTest, EveryLineIsOnePrintableLine) {
  // The text with a NUL is built with its length, 7, because a string made from the bare literal
  // would end after "db". The literal "\xc2\x9b" is split before "31m" because a hex escape takes
  // in every hex digit that follows it.
  const struct {
    std::string text;
    std::string logged;
  } cases[] = {
      {"x.fault\n2027-01-01 00:00:00 [FATAL] pid[1] FORGED LINE",  // a file name that forges a line
       "x.fault\\n2027-01-01 00:00:00 [FATAL] pid[1] FORGED LINE"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},  // terminal escapes
      {std::string("db\0name", 7), "db\\x00name"},                // a NUL byte
      {"a\r\tb\x7f", "a\\r\\tb\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // UTF-8 kept
      {"\xc2\x9b"
       "31m \xff\xc3 \xc0\xaf \xed\xa0\x80",  // C1 control, stray bytes, overlong, surrogate
       "\\xc2\\x9b31m \\xff\\xc3 \\xc0\\xaf \\xed\\xa0\\x80"},
      {"two\n", "two\\n"},  // Println ends the line itself
  };
  for (const auto& c : cases) {
    lines_.clear();
    Println(c.text);
    EXPECT_THAT(lines_, ElementsAre(WithPid("2024/05/01 12:00:00 [INFO] pid[{pid}] " + c.logged + "\n"))) << c.logged;
  }
}

// FailingOutput fails while `failing` is set.
class FailingOutput final : public Output {
 public:
  // The flag is reached through a pointer so that the test can switch the failure off after the
  // writer has taken ownership of the output.
  explicit FailingOutput(std::vector<std::string>* lines, const bool* failing) : lines_(lines), failing_(failing) {}
  base::Status Write(std::string_view line) override {
    if (*failing_) return base::Err("No space left on device");
    lines_->emplace_back(line);
    return {};
  }

 private:
  std::vector<std::string>* lines_;
  const bool* failing_;
};

TEST(LineWriterTest, AFailingOutputIsReportedOnceOnTheOriginalStandardError) {
  ::testing::internal::CaptureStderr();
  LineWriter writer;  // its standard error is the capture
  writer.UpdateFlags(0, kDate | kTime);
  std::vector<std::string> lines;
  bool failing = true;
  writer.SetOutput(std::make_unique<FailingOutput>(&lines, &failing));
  // Three failed writes must give one report on standard error, not three; the lines themselves
  // are dropped, not queued.
  for (int i = 0; i < 3; ++i) writer.Println("lost", i);
  failing = false;
  writer.Println("back");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "log: cannot write the log (No space left on device); lines are lost until it works again\n");
  // The first line that gets through is written before the note on the loss, and the note counts
  // the three dropped lines.
  EXPECT_THAT(lines, ElementsAre("back\n", "log: 3 lines lost: No space left on device\n"));
}

TEST_F(LogTest, SetLevelClampsAndSwitchesSourcePositions) {
  struct Case {
    int set;
    LogLevel level;
    bool source;
  };
  // The order matters: 7 and 42 turn source positions on, so the closing 6 shows that a lower
  // level turns them off again. Out-of-range values go to the nearest end, -3 to kDisabled and 42
  // to the same result as 7.
  for (Case c : {Case{-3, kDisabled, false}, Case{5, kVerbose, false}, Case{7, kDebug, true}, Case{42, kDebug, true},
                 Case{6, kDebug, false}}) {
    SetLevel(c.set);
    EXPECT_EQ(Level(), c.level) << c.set;
    EXPECT_EQ((Raw().Flags() & kSource) != 0, c.source) << c.set;
  }
}

TEST_F(LogTest, SourceLevelAddsCallerPosition) {
  SetLevel(kSourceLevel);
  // Debugf must stay on the line directly below this one and Warn on the line after that; anything
  // inserted between them breaks the expected positions.
  const int line = __LINE__ + 1;
  Debugf("here {}", 1);
  Warn("there");
  // The doubled braces come out of fmt::format as "{pid}", which WithPid then fills in.
  EXPECT_THAT(
      lines_,
      ElementsAre(WithPid(fmt::format("2024/05/01 12:00:00 log_test.cpp:{}: [DEBUG] pid[{{pid}}] here 1\n", line)),
                  WithPid(fmt::format("2024/05/01 12:00:00 log_test.cpp:{}: [WARN] pid[{{pid}}] there\n", line + 1))));
}

TEST_F(LogTest, PanicWritesWhenErrorIsEnabledAndAlwaysThrows) {
  SetLevel(kInfo);
  try {
    Panicf("bad {}", 1);
    FAIL() << "no fault raised";
  } catch (const Fault& fault) {
    // The fault carries the bare message, without the time, tag and pid of the logged line.
    EXPECT_STREQ(fault.what(), "bad 1");
  }
  EXPECT_THAT(lines_, ElementsAre(WithPid("2024/05/01 12:00:00 [FATAL] pid[{pid}] bad 1\n")));

  lines_.clear();
  // At kFatal the line is suppressed although it would be tagged FATAL, since a panic is written
  // only from kError upwards. The throw does not depend on the level.
  SetLevel(kFatal);
  EXPECT_THROW(Panicln("quiet", 2), Fault);
  EXPECT_THROW(Logger().Panic("quiet"), Fault);
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(LogTest, RawWriterIgnoresLevelAndAddsNoTag) {
  // Even kDisabled does not hold back the raw writer, whose lines carry the time but neither tag
  // nor pid.
  SetLevel(kDisabled);
  Raw().Printf("sent {} packets", 3);
  Raw().Println("a", 1);
  EXPECT_THAT(lines_, ElementsAre("2024/05/01 12:00:00 sent 3 packets\n", "2024/05/01 12:00:00 a 1\n"));
}

TEST_F(LogTest, ForkedChildLogsItsOwnProcessId) {
  Print("parent");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child starts with a copy of the parent's memory, including the "parent" line, which has
    // to go before the count is checked.
    lines_.clear();
    Print("child");
    bool ok = lines_.size() == 1 && lines_[0].find(fmt::format("pid[{}] child", getpid())) != std::string::npos;
    // The child reports through its exit status, as a failed expectation in its own memory would
    // not reach the parent. _Exit keeps it from running exit handlers or the remaining tests.
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, FatalExitsWithStatusOneWhetherOrNotWritten) {
  // EXPECT_EXIT matches the child's standard error, so lines must go there; the capturing output
  // would leave them in the child's memory.
  auto to_stderr = [] { Raw().SetOutput(std::make_unique<StderrOutput>()); };
  EXPECT_EXIT((to_stderr(), Fatalf("cannot start: {}", "no config")), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] cannot start: no config");
  // The pattern "^$" requires silence: the process exits with status 1 even when the level
  // suppresses the line.
  EXPECT_EXIT((to_stderr(), SetLevel(kDisabled), Fatal("unseen")), ::testing::ExitedWithCode(1), "^$");
  EXPECT_EXIT((to_stderr(), SetLevel(kDisabled), Raw().Fatalln("raw", "fatal")), ::testing::ExitedWithCode(1),
              "^2024/05/01 12:00:00 raw fatal\n$");
}

TEST(LogFileOutputTest, ConcurrentLinesStayWholeAcrossRotations) {
  std::string templ = (std::filesystem::temp_directory_path() / "log_test.XXXXXX").string();
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  // Takes the current output out of the writer first, so that it can be put back once the log file
  // is no longer needed.
  std::unique_ptr<Output> saved = Raw().SetOutput(std::make_unique<StderrOutput>());
  // Each line is over 90 bytes, so 800 of them fill 4096 bytes many times over. max_backups stays
  // 0, which keeps every backup; pruning would lose lines that the final count needs.
  ASSERT_TRUE(UseLogfile(templ + "/agent.log", {.max_size = 4096}).has_value());

  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Printf("thread {} line {:03d} {}", t, i, std::string(40, 'x'));
    });
  }
  for (auto& thread : threads) thread.join();
  Raw().SetOutput(std::move(saved));

  // The expression must match a whole line, so two lines run together or one cut in half by a
  // rotation fails.
  const auto shape = ::testing::MatchesRegex(
      "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} \\[INFO\\] pid\\[[0-9]+\\] thread [0-9] line [0-9]{3} "
      "x{40}");
  std::set<std::string> seen;
  for (const auto& entry : std::filesystem::directory_iterator(templ)) {
    std::ifstream in(entry.path());
    for (std::string line; std::getline(in, line);) {
      ASSERT_THAT(line, shape);
      // Cutting off the time and pid leaves "thread T line NNN ...", which is unique to each call,
      // so a lost line leaves the set smaller than 800.
      seen.insert(line.substr(line.find("thread")));
    }
  }
  std::filesystem::remove_all(templ);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

// Plays the syslog daemon with a Unix datagram socket in a temporary directory.
class SyslogOutputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "syslog_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    socket_path_ = dir_ + "/log";
    Listen();
  }
  void TearDown() override {
    if (server_ >= 0) close(server_);
    std::filesystem::remove_all(dir_);
  }
  void Listen() {
    if (server_ >= 0) close(server_);
    // Closing a Unix socket leaves its name in the file system, and bind fails on a name that
    // exists.
    unlink(socket_path_.c_str());
    server_ = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy adds no terminator; the zeroed struct and the byte held back supply it.
    socket_path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
    ASSERT_EQ(bind(server_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  std::string Receive() {
    char buffer[512];
    // MSG_DONTWAIT turns a missing datagram into an empty string, which fails the match, instead
    // of a test that hangs.
    ssize_t n = recv(server_, buffer, sizeof(buffer), MSG_DONTWAIT);
    return n < 0 ? std::string() : std::string(buffer, n);
  }

  std::string dir_;
  std::string socket_path_;
  int server_ = -1;
};

TEST_F(SyslogOutputTest, SendsPriorityStampTagAndPidAndReconnects) {
  // The first path does not exist, so success shows that Dial goes on to the next one.
  auto output = SyslogOutput::Dial("bm-test", {dir_ + "/missing", socket_path_});
  ASSERT_TRUE(output.has_value()) << output.error().Message();
  // In syslog the priority is facility times 8 plus severity, so 6 is facility 0 with severity 6,
  // informational. The day is padded with a space, as in "May  1".
  const auto shape = ::testing::MatchesRegex("<6>[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} bm-test\\[" +
                                             std::to_string(getpid()) + "\\]: \\[INFO\\] hello\n");

  ASSERT_TRUE((*output)->Write("[INFO] hello\n").has_value());
  EXPECT_THAT(Receive(), shape);

  Listen();  // the daemon restarted: the old connection is gone
  // This text has no newline, yet it must match the same shape: the message ends in exactly one
  // either way.
  ASSERT_TRUE((*output)->Write("[INFO] hello").has_value());
  EXPECT_THAT(Receive(), shape);

  auto none = SyslogOutput::Dial("bm-test", {dir_ + "/missing"});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "Unix syslog delivery error");
}

}  // namespace
}  // namespace logging
