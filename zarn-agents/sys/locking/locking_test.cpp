/*
 * Checks the lock against a real directory tree that each test builds under the temporary
 * directory and removes afterwards. Conflicts are provoked within one process by opening the same
 * file twice, and the fatal path runs in a death test.
 */
#include "zarn-agents/sys/locking/locking.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace locking {
namespace {

class LockProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process ID and test name keep parallel runs apart; the removal below clears what an earlier
    // process with the same ID may have left.
    root_ = std::filesystem::temp_directory_path() / ("locking_test_" + std::to_string(::getpid()) + "_" +
                                                      testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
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
              // The death test's child has its own process ID, and so its own directory.
              "error creating locking directory \\(/.*/file/sub\\): Not a directory");
}

}  // namespace
}  // namespace locking
