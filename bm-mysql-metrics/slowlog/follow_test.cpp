#include "bm-mysql-metrics/slowlog/follow.h"

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "tests/support/temp_dir.h"
#include "zarn-core/task/select.h"
#include "zarn-core/task/task.h"

namespace mysqlagent::slowlog {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

void append(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

// Follower runs FollowFile on a file of the test's directory in a task of its own.
class Follower {
 public:
  explicit Follower(fs::path path, bool fromStart = false)
      : path_(std::move(path)), task_(task::Go("follow", [this, fromStart] {
          status_ = FollowFile({.path = path_, .lines = lines_, .stop = &stop_, .fromStart = fromStart,
                                .poll = milliseconds(5)});
          lines_.Close();
        })) {}
  ~Follower() {
    stop_.Close();
    task_.Join();
  }

  // Next is the next line sent, or "<none>" when none comes within `wait`.
  std::string Next(task::Duration wait = 10s) {
    if (pending_.empty()) {
      auto r =
          task::Select(task::OnRecv(lines_), task::Until(task::RealClock(), task::RealClock().SteadyNow() + wait));
      if (r.index != 0 || r.closed) return "<none>";
      ForEachLine(r.Received<0>(), [this](std::string_view line) { pending_.emplace_back(line); });
    }
    std::string line = std::move(pending_.front());
    pending_.pop_front();
    return line;
  }

  // Settle waits until the follower has opened the file and read what is there: it starts at
  // the end, so a line written before it opened the file never comes.
  void Settle() {
    std::string line = "<none>";
    for (int i = 0; i < 500 && line == "<none>"; ++i) {
      append(path_, "settling\n");
      line = Next(20ms);
    }
    ASSERT_EQ(line, "settling");
    append(path_, "settled\n");
    while (line == "settling") line = Next();
    ASSERT_EQ(line, "settled");
  }

 private:
  fs::path path_;
  task::Chan<std::string> lines_{16};
  std::deque<std::string> pending_;  // lines of a batch not yet taken
  task::Notice stop_;
  base::Status status_;
  task::Task task_;
};

TEST(FollowFileTest, ReadsWholeLinesAndCutsLongOnes) {
  testsupport::TempDir dir;
  const fs::path log = dir.Path() / "slow.log";
  append(log, "first\r\n" + std::string(10 << 20, 'x') + "\nafter\nhalf");
  task::Chan<std::string> lines(4);
  std::vector<std::string> got;
  task::Task reader = task::Go("read", [&] {
    while (auto batch = lines.Recv()) ForEachLine(*batch, [&](std::string_view line) { got.emplace_back(line); });
  });
  ASSERT_TRUE(FollowFile({.path = log, .lines = lines, .fromStart = true, .untilEnd = true}));
  lines.Close();
  reader.Join();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "first");
  EXPECT_EQ(got[1], std::string(kMaxLineBytes, 'x'));
  EXPECT_EQ(got[2], "after");
  EXPECT_EQ(got[3], "half");  // the unfinished last line, at the end
}

TEST(FollowFileTest, MissingFileIsAnError) {
  testsupport::TempDir dir;
  task::Chan<std::string> lines(1);
  base::Status s = FollowFile({.path = dir.Path() / "none.log", .lines = lines});
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().Message().find("none.log"), std::string::npos);
}

TEST(FollowFileTest, StartsAtTheEndAndWaitsForWholeLines) {
  testsupport::TempDir dir;
  const fs::path log = dir.Path() / "slow.log";
  append(log, "old entry\n");
  Follower f(log);
  f.Settle();
  append(log, "SELECT ");
  append(log, "1;\n");
  EXPECT_EQ(f.Next(), "SELECT 1;");
}

TEST(FollowFileTest, TruncatedFileIsReadFromTheTop) {
  testsupport::TempDir dir;
  const fs::path log = dir.Path() / "slow.log";
  append(log, "");
  Follower f(log);
  f.Settle();
  fs::resize_file(log, 0);
  append(log, "new\n");
  EXPECT_EQ(f.Next(), "");  // ends the entry the truncation cut
  EXPECT_EQ(f.Next(), "new");
}

// The ways a log's name comes to mean another file while it is read: the old file's last lines
// come first, an empty line, then the new file from its start.
TEST(FollowFileTest, FollowsTheNameToTheNextFile) {
  const struct {
    const char* name;
    void (*replace)(const fs::path& log);
  } cases[] = {
      {"renamed and recreated",
       [](const fs::path& log) {
         append(log, "tail of old\n");
         fs::rename(log, log.string() + ".1");
         append(log, "new file\n");
       }},
      {"renamed, recreated empty, the old file written until the server reopens",
       [](const fs::path& log) {
         const fs::path old = log.string() + ".1";
         fs::rename(log, old);
         append(log, "");
         std::this_thread::sleep_for(30ms);  // a few looks at the empty new file
         append(old, "tail of old\n");
         append(log, "new file\n");
       }},
      {"deleted, then recreated",
       [](const fs::path& log) {
         append(log, "tail of old\n");
         fs::remove(log);
         append(log, "new file\n");
       }},
      {"symlink pointed elsewhere",
       [](const fs::path& log) {
         append(log, "tail of old\n");
         const fs::path other = log.parent_path() / "other.log";
         append(other, "new file\n");
         const fs::path tmp = log.parent_path() / "tmp.link";
         fs::create_symlink(other, tmp);
         fs::rename(tmp, log.parent_path() / "link.log");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    const bool viaLink = std::string_view(c.name).starts_with("symlink");
    const fs::path log = dir.Path() / "slow.log";
    append(log, "");
    const fs::path named = viaLink ? dir.Path() / "link.log" : log;
    if (viaLink) fs::create_symlink(log, named);
    Follower f(named);
    f.Settle();
    c.replace(log);
    EXPECT_EQ(f.Next(), "tail of old");
    EXPECT_EQ(f.Next(), "");
    EXPECT_EQ(f.Next(), "new file");
  }
}

// Whoever may write in the log's directory can put something else at its name. The follower reads
// on in the old file, warns once, reads nothing of what was swapped in, and follows the server's
// next file when it comes.
TEST(FollowFileTest, FollowsOnlyTheServersOwnFiles) {
  const struct {
    const char* name;
    void (*swapIn)(const fs::path& log, const fs::path& secret);
  } cases[] = {
      {"symlink to another file", [](const fs::path& log, const fs::path& secret) { fs::create_symlink(secret, log); }},
      {"file of another user",
       [](const fs::path& log, const fs::path& secret) {
         ASSERT_EQ(::chown(secret.c_str(), 65534, 65534), 0);
         fs::rename(secret, log);
       }},
      {"directory",
       [](const fs::path& log, const fs::path&) {
         fs::create_directory(log);
         append(log / "x", "SECRET\n");
       }},
      {"pipe", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string_view(c.name) == "file of another user" && ::geteuid() != 0) continue;  // needs chown
    testsupport::TempDir dir;
    const fs::path log = dir.Path() / "slow.log", secret = dir.Path() / "secret";
    append(log, "");
    append(secret, "SECRET\n");
    testsupport::CapturedLog captured(logging::kWarn);
    Follower f(log);
    f.Settle();
    append(log, "tail of old\n");
    fs::rename(log, log.string() + ".1");
    c.swapIn(log, secret);
    EXPECT_EQ(f.Next(), "tail of old");
    append(log.string() + ".1", "written on\n");  // the server still writes the file it has open
    EXPECT_EQ(f.Next(), "written on");
    EXPECT_EQ(f.Next(200ms), "<none>");  // many looks at what is there now

    fs::remove_all(log);
    append(log, "new file\n");
    EXPECT_EQ(f.Next(), "");
    EXPECT_EQ(f.Next(), "new file");
    // One warning however often the follower looked (the name may also be seen gone for a moment).
    std::vector<std::string> refusals;
    for (const std::string& line : captured.Lines()) {
      if (!line.contains(" is gone; ")) refusals.push_back(line);
    }
    EXPECT_EQ(refusals.size(), 1u) << testing::PrintToString(refusals);
    if (!refusals.empty()) {
      EXPECT_TRUE(refusals[0].starts_with("[WARN] slow log rotated, but the new file is not followed: "))
          << refusals[0];
    }
  }
}

}  // namespace
}  // namespace mysqlagent::slowlog
