#include "zarn-agents/sys/locking/locking.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace locking {
namespace {

class LockProcessTest : public testing::Test {
 protected:
  testsupport::DeathTestDir dir_{"locking_test"};
  const std::filesystem::path root_ = dir_.Path() / "root";
};

TEST_F(LockProcessTest, SecondLockFailsUntilTheFirstIsReleased) {
  std::string dir = (root_ / "a" / "b").string();  // parents are created
  {
    auto first = LockProcess(dir, "bm-mysql-metrics_42");
    ASSERT_TRUE(first) << first.error().Message();

    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Holds under a umask such as 022; 077 would leave 0700.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((root_ / "a" / "b" / "bm-mysql-metrics_42").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0400u);

    // A second open file description conflicts as another process would.
    auto second = LockProcess(dir, "bm-mysql-metrics_42");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Code(), EWOULDBLOCK);
    // The prefix shows that opening the existing file worked and the lock itself was refused.
    EXPECT_THAT(second.error().Message(), testing::StartsWith("flock "));

    // The temporary result releases this lock at the end of the statement.
    EXPECT_TRUE(LockProcess(dir, "bm-mysql-metrics_43"));  // another host-id
  }
  EXPECT_TRUE(LockProcess(dir, "bm-mysql-metrics_42"));                             // released with the first
  EXPECT_TRUE(std::filesystem::exists(root_ / "a" / "b" / "bm-mysql-metrics_42"));  // not removed
}

// A lock file is never created or opened through a symlink, nor in a directory another user
// may have prepared; the holder of a held lock can be named.
TEST_F(LockProcessTest, SymlinksAndForeignDirectoriesAreRefused) {
  const std::filesystem::path dir = root_ / "lock";
  std::filesystem::create_directories(dir);
  std::filesystem::create_symlink(root_ / "elsewhere", dir / "bm-mysql-metrics_1");
  auto refused = LockProcess(dir.string(), "bm-mysql-metrics_1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "open " + (dir / "bm-mysql-metrics_1").string() + " is a symlink");
  EXPECT_FALSE(std::filesystem::exists(root_ / "elsewhere"));

  auto held = LockProcess(dir.string(), "bm-mysql-metrics_2");
  ASSERT_TRUE(held);
  EXPECT_EQ(LockHolder((dir / "bm-mysql-metrics_2").string()), ::getpid());

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::filesystem::create_directory_symlink(dir, root_ / "linked");
  EXPECT_EXIT((void)LockProcess((root_ / "linked").string(), "x"), testing::ExitedWithCode(1),
              "unsafe locking directory: /.*/linked is a symlink");
  if (::geteuid() == 0) {
    std::filesystem::create_directories(root_ / "theirs");
    ASSERT_EQ(::chown((root_ / "theirs").c_str(), 1234, 1234), 0);
    EXPECT_EXIT((void)LockProcess((root_ / "theirs").string(), "x"), testing::ExitedWithCode(1),
                "unsafe locking directory: /.*/theirs belongs to another user \\(uid 1234\\)");
  }
}

TEST_F(LockProcessTest, UncreatableDirectoryIsFatal) {
  // This style starts the test program afresh for the child, which then runs this body from its
  // beginning.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::filesystem::create_directories(root_);
  // A regular file as parent: mkdir on it gives EEXIST and is passed over, then "sub" below it
  // fails with ENOTDIR.
  std::ofstream(root_ / "file") << "x";
  std::string dir = (root_ / "file" / "sub").string();
  EXPECT_EXIT((void)LockProcess(dir, "x"), testing::ExitedWithCode(1),
              // The death test's child has its own directory.
              "error creating locking directory \\(/.*/file/sub\\): Not a directory");
}

}  // namespace
}  // namespace locking
