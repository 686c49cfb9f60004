/*
 * Tests the log file writer on real files in a fresh temporary directory per test. The fixture
 * opens a File whose clock reads now_, so a test sets the minute that names a backup, writes, and
 * then checks the names and contents left in the directory. The cases cover appending, rotation by
 * size, pruning and numbering of backups, files removed or swapped from outside, refused file
 * types, and capture of the standard streams.
 */
#include "zarn-log/logfile/logfile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace logging::logfile {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "logfile_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    path_ = dir_ + "/agent.log";
  }
  void TearDown() override {
    // Closes the log before its directory is removed.
    file_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Open(Options options) {
    // The clock captures the fixture, not a time, so a call to At after Open still decides the
    // name of the next backup.
    auto file = File::Open(path_, options, [this] { return now_; });
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    file_ = std::move(*file);
  }
  void Write(std::string_view text) {
    auto status = file_->Write(text);
    ASSERT_TRUE(status.has_value()) << status.error().Message();
  }
  void At(int hour, int minute) { now_ = sys_days{2024y / May / 1} + hours(hour) + minutes(minute); }
  void Touch(const std::string& name, std::string_view content = "") { std::ofstream(dir_ + "/" + name) << content; }
  // A missing file reads as an empty string, just like an empty one; tests that care about the
  // difference check Files().
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) names.push_back(entry.path().filename());
    // Directory order is unspecified, so the names are sorted to compare them with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  std::string path_;
  // 12:07 UTC on 1 May 2024, which gives backups the suffix "20240501.1207".
  system_clock::time_point now_ = sys_days{2024y / May / 1} + 12h + 7min;
  std::unique_ptr<File> file_;
};

TEST_F(LogFileTest, AppendsToExistingFileAndCreatesNewOnesWith0640) {
  Touch("agent.log", "old\n");
  Open({});
  Write("new\n");
  EXPECT_EQ(Read("agent.log"), "old\nnew\n");

  // The umask is fixed because it takes bits away from the requested mode; 022 removes nothing
  // from 0640, while a stricter one could.
  mode_t saved = umask(022);
  path_ = dir_ + "/fresh.log";
  Open({});
  umask(saved);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(LogFileTest, RotatesBySizeNumberingBackupsWithinOneMinute) {
  Open({.max_size = 10});
  Write("line1\n");
  Write("line2\n");  // 12 > 10: line1 goes to the 12:07 backup
  Write("line3\n");  // same minute: ".1"
  // A backup is named by the minute of the rotation, not of its content: line3 was written at
  // 12:07 but ends up in the 1208 backup.
  At(12, 8);
  Write("line4\n");  // a new minute starts without an index
  EXPECT_THAT(Files(), ElementsAre("agent.log", "agent.log.20240501.1207", "agent.log.20240501.1207.1",
                                   "agent.log.20240501.1208"));
  EXPECT_EQ(Read("agent.log.20240501.1207"), "line1\n");
  EXPECT_EQ(Read("agent.log.20240501.1207.1"), "line2\n");
  EXPECT_EQ(Read("agent.log.20240501.1208"), "line3\n");
  EXPECT_EQ(Read("agent.log"), "line4\n");
}

TEST_F(LogFileTest, LineLongerThanMaximumIsWrittenWhole) {
  const std::string long_line(30, 'x');
  Open({.max_size = 10});
  Write(long_line + "\n");  // an empty file takes it without rotating
  EXPECT_THAT(Files(), ElementsAre("agent.log"));
  // The file holds 31 bytes, already over 10, so these 4 bytes rotate the long line out. The next
  // write finds 4 + 31 > 10 and moves "abc" to ".1".
  Write("abc\n");
  Write(long_line + "\n");  // rotates, then goes whole into the fresh file
  EXPECT_EQ(Read("agent.log.20240501.1207"), long_line + "\n");
  EXPECT_EQ(Read("agent.log.20240501.1207.1"), "abc\n");
  EXPECT_EQ(Read("agent.log"), long_line + "\n");
}

// Before each write, File compares the device and inode at the path with those it recorded on
// opening. A failed lookup or a difference makes it close the old file and open the path again.
TEST_F(LogFileTest, FileRemovedFromOutsideIsRecreated) {
  struct Case {
    const char* name;
    void (*act)(const std::string& path);
  };
  const Case cases[] = {
      {"deleted", [](const std::string& path) { ::unlink(path.c_str()); }},
      {"rotated", [](const std::string& path) { ::rename(path.c_str(), (path + ".moved").c_str()); }},
      {"replaced",
       [](const std::string& path) {
         ::rename(path.c_str(), (path + ".moved").c_str());
         std::ofstream(path) << "other\n";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so that each one starts with no file at either name.
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + ".moved");
    Open({.max_size = 1000});
    Write("before\n");
    c.act(path_);
    Write("after\n");
    // In the "replaced" case the new file already holds "other", and the line is appended to it;
    // hence only the ending is compared.
    EXPECT_THAT(Read("agent.log"), ::testing::EndsWith("after\n"));
    EXPECT_THAT(Read("agent.log"), ::testing::Not(HasSubstr("before")));
  }
  // The file moved away keeps just what was written before the move, so "after" did not follow the
  // old descriptor.
  EXPECT_EQ(Read("agent.log.moved"), "before\n");
}

TEST_F(LogFileTest, ListsBackupsNewestFirstAndPrunesTheOldest) {
  for (const char* name : {"agent.log.20240430.0900", "agent.log.20240430.1000", "agent.log.20240501.1100",
                           "agent.log.20240501.1100.1", "agent.log.20240501.1100.2"}) {
    // Empty files will do, since backups are recognised by name alone.
    Touch(name);
  }
  const std::vector<std::string> ignored = {
      "agent.log.20240501.1207x",                      // trailing text
      "agent.log.2024050a.1207",                       // not digits
      "agent.log.20240501.1207.",                      // empty index
      "agent.log.20240501.1207.99999999999999999999",  // index out of range
      "agent.log.20240501-1207",                       // wrong separator
      "other.log.20240501.1207",                       // another file's backup
  };
  for (const auto& name : ignored) Touch(name);

  std::vector<std::string> listed;
  for (const Backup& b : ListBackups(path_)) {
    listed.push_back(fmt::format("{} {} {}", std::filesystem::path(b.path).filename().string(), b.timestamp, b.index));
  }
  EXPECT_THAT(listed,
              ElementsAre("agent.log.20240501.1100.2 20240501.1100 2", "agent.log.20240501.1100.1 20240501.1100 1",
                          "agent.log.20240501.1100 20240501.1100 0", "agent.log.20240430.1000 20240430.1000 0",
                          "agent.log.20240430.0900 20240430.0900 0"));

  // "a" goes into the empty file without rotating; "b" finds 2 + 2 > 1 and rotates. Of the five
  // backups the four newest stay and 20240430.0900 is deleted, so the new 1207 backup makes five
  // again.
  Open({.max_size = 1, .max_backups = 5});
  Write("a\n");
  Write("b\n");
  std::vector<std::string> expected = {"agent.log",
                                       "agent.log.20240430.1000",
                                       "agent.log.20240501.1100",
                                       "agent.log.20240501.1100.1",
                                       "agent.log.20240501.1100.2",
                                       "agent.log.20240501.1207"};
  // Names that are not backups of this log must survive the pruning, however much they resemble
  // one.
  expected.insert(expected.end(), ignored.begin(), ignored.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Files(), expected);
}

// The first rotation lists the directory and takes the newest backup as its starting point.
// Timestamps are compared before indexes, so 1207 with index 3 beats 1206 with index 9, and the
// next name is 1207.4; the unused .1 and .2 are not filled in.
TEST_F(LogFileTest, ContinuesTheIndexOfAnEarlierRun) {
  for (const char* name : {"agent.log.20240501.1206.9", "agent.log.20240501.1207", "agent.log.20240501.1207.3"}) {
    Touch(name);
  }
  Open({.max_size = 1});
  Write("a\n");
  Write("b\n");
  EXPECT_EQ(Read("agent.log.20240501.1207.4"), "a\n");
  // The three earlier backups, the new one and the log itself.
  EXPECT_EQ(Files().size(), 5u);
}

TEST_F(LogFileTest, MaximumSizeZeroNeverRotates) {
  // 1800 bytes are written in all. The backup limit has no effect here, because pruning happens
  // only as part of a rotation.
  Open({.max_size = 0, .max_backups = 1});
  for (int i = 0; i < 100; ++i) Write("some line of text\n");
  EXPECT_THAT(Files(), ElementsAre("agent.log"));
}

// Whoever may write in the log directory cannot lead the agent's writes elsewhere: a symlink or
// a FIFO at the log's name is refused, at the start and when it is swapped in later.
TEST_F(LogFileTest, OnlyARegularFileIsWritten) {
  const std::string target = dir_ + "/target";
  std::ofstream(target) << "keep";
  std::filesystem::create_symlink(target, path_);
  auto refused = File::Open(path_, {}, [this] { return now_; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "open " + path_ + ": refusing a symlink");

  std::filesystem::remove(path_);
  // A FIFO without a reader would block a plain open for writing; the non-blocking open fails at
  // once with ENXIO, which is reported as not a regular file.
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  refused = File::Open(path_, {}, [this] { return now_; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "open " + path_ + ": not a regular file");

  std::filesystem::remove(path_);
  Open({});
  Write("one\n");
  std::filesystem::remove(path_);
  std::filesystem::create_symlink(target, path_);  // swapped in while the agent runs
  // The check before the write looks at the link itself, not its target, so the inode differs and
  // the path is reopened; that open refuses the link and the target stays unchanged.
  EXPECT_FALSE(file_->Write("two\n"));
  EXPECT_EQ(Read("target"), "keep");
}

TEST_F(LogFileTest, OpenAndCloseErrors) {
  auto missing = File::Open(dir_ + "/no/such/dir.log", {});
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("open " + dir_ + "/no/such/dir.log: No such file"));

  Open({});
  EXPECT_TRUE(file_->Close().has_value());
  // Nothing is open any more, so a second Close is an error, but the File remains usable and the
  // next Write opens the path again.
  EXPECT_FALSE(file_->Close().has_value());
  Write("reopened\n");
  EXPECT_EQ(Read("agent.log"), "reopened\n");

  // A path that cannot be reopened fails that write only.
  std::filesystem::remove(path_);
  // A directory at the path cannot be opened for writing. "lost" is not kept for later: once the
  // directory is gone, the next write creates a new file holding only its own line.
  std::filesystem::create_directory(path_);
  EXPECT_FALSE(file_->Write("lost\n").has_value());
  std::filesystem::remove(path_);
  Write("next\n");
  EXPECT_EQ(Read("agent.log"), "next\n");
}

TEST_F(LogFileTest, CapturesStandardErrorAndOutputIntoEachNewFile) {
  // Opening with capture points descriptors 1 and 2 at the log, so copies of the originals are
  // needed to undo it.
  int saved_err = dup(STDERR_FILENO);
  int saved_out = dup(STDOUT_FILENO);
  Open({.max_size = 20, .capture_stderr = true, .capture_stdout = true});
  // Calling write directly avoids stdio buffering, so the bytes are in the file before the next
  // step.
  ASSERT_EQ(::write(STDERR_FILENO, "err1\n", 5), 5);
  ASSERT_EQ(::write(STDOUT_FILENO, "out1\n", 5), 5);
  // The 10 bytes already there came through the captured streams, and they count because the size
  // is read from the file system and not added up by File.
  Write("line that rotates\n");  // 10 + 18 > 20
  // The rotation opened a new file and pointed the streams at it, so this lands after the rotated
  // line and not in the backup.
  ASSERT_EQ(::write(STDERR_FILENO, "err2\n", 5), 5);
  // The streams are restored before the checks, so that test failures are not printed into the log
  // file.
  dup2(saved_err, STDERR_FILENO);
  dup2(saved_out, STDOUT_FILENO);
  close(saved_err);
  close(saved_out);

  EXPECT_EQ(Read("agent.log.20240501.1207"), "err1\nout1\n");
  EXPECT_EQ(Read("agent.log"), "line that rotates\nerr2\n");
}

}  // namespace
}  // namespace logging::logfile
