/*
 * Feeds hand-written /proc texts and real temporary files to the host checks and compares what
 * comes back. The two text parsers run from case tables in which one column holds either the
 * expected value or a part of the expected error text, and the parser's result decides which way
 * it is read. The upgrade-version and file-mode tests work in their own subdirectories of gtest's
 * temporary directory, which they empty before use and remove at the end.
 */
#include "bm-mysql-metrics/collectors/host_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace mysqlagent::collectors {
namespace {

using ::testing::HasSubstr;

// Neither line holds a 0, so in the cases built on it the Groups line alone decides about the root
// group.
constexpr std::string_view kIds = "Uid:\t27\t27\t27\t27\nGid:\t27\t27\t27\t27\n";

// The Uid and Gid lines carry four ids each (real, effective, saved, file system) and a 0 in any
// place counts, while of Groups only the first entry does. With both user and group 0, as in the
// blank-padded case, RootText answers "user". The label counts as a field: "Uid: 1 2 3" has 4 of
// the 5 needed.
TEST(CheckUserAndGroupFromStatus, RootByAnyIdOrTheFirstGroup) {
  struct Case {
    const char* what;
    std::string status;
    std::string want;  // RootText of the result, or a part of the error
  } cases[] = {
      {"plain user", std::string(kIds) + "Groups:\t27 4\n", "false"},
      {"first supplementary group 0", std::string(kIds) + "Groups:\t0 27\n", "group"},
      {"later group 0 does not count", std::string(kIds) + "Groups:\t27 0\n", "false"},
      {"saved uid 0", "Uid:\t27\t27\t0\t27\nGid:\t27\t27\t27\t27\nGroups:\n", "user"},
      {"effective gid 0", "Uid:\t27\t27\t27\t27\nGid:\t27\t0\t27\t27\nGroups:\t27\n", "group"},
      {"blank-padded lines", "  Uid: 0 0 0 0  \n Gid: 0 0 0 0\nGroups: 0\n", "user"},
      {"no Groups line", std::string(kIds), "did not find Uid[true]/Gid[true]/Groups[false] while parsing status"},
      {"short Uid line", "Uid:\t1\t2\t3\nGid:\t1\t1\t1\t1\nGroups:\n",
       "invalid number of fields [4 < 5] parsing status line \"Uid:\\t1\\t2\\t3\""},
      {"negative id", "Uid:\t1\t-2\t3\t4\nGid:\t1\t1\t1\t1\nGroups:\n", "invalid integer parsing element 2"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.status);
    auto got = CheckUserAndGroupFromStatus(in);
    if (got) {
      EXPECT_EQ(RootText(got->first, got->second), c.want) << c.what;
    } else {
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want)) << c.what;
    }
  }
}

// In the "number" case the soft and hard limits differ (1024 and 524288), so reading the wrong
// column would show.
TEST(ParseFdLimit, TheSoftLimitOfOpenFiles) {
  constexpr std::string_view kHead = "Limit                     Soft Limit           Hard Limit           Units\n";
  struct Case {
    const char* what;
    std::string line;
    std::string want;
  } cases[] = {
      {"number", "Max open files            1024                 524288               files\n", "1024"},
      {"unlimited", "Max open files            unlimited            unlimited            files\n", "unlimited"},
      {"zero", "Max open files            0                    0                    files\n",
       "is not a positive number"},
      {"odd field count", "Max open files            1024 files\n", "in limits file"},
      {"missing", "Max processes             1024                 1024                 processes\n", "EOF"},
  };
  for (const Case& c : cases) {
    // The heading goes before every case, so the parser has to pass over a line that is not its
    // own. In the "missing" case it runs out of lines, hence the EOF error.
    std::istringstream in(std::string(kHead) + c.line);
    auto got = ParseFdLimit(in);
    if (got) {
      EXPECT_EQ(*got, c.want) << c.what;
    } else {
      EXPECT_THAT(got.error().Message(), HasSubstr(c.want)) << c.what;
    }
  }
}

// DatadirOnly answers "datadir" with its path, and nothing else.
struct DatadirOnly final : VariableChecker {
  explicit DatadirOnly(std::string dir) : dir(std::move(dir)) {}
  // An answer for datadir also spares the test the ten-second wait that GetDbFsPrivileges makes
  // when all variables are empty.
  std::optional<std::string> GetVariable(std::string_view name) override {
    return name == "datadir" ? std::optional(dir) : std::nullopt;
  }
  Vars GetVariables(const std::vector<std::string>&) override { return {}; }
  base::Result<UpdateResult> Update(ts::Ts, telemetry::Sample*, bool) override { return UpdateResult{}; }
  std::string dir;
};

TEST(GetDbFsPrivileges, UpgradeVersionOfTheDataDirectory) {
  namespace fs = std::filesystem;
  struct Case {
    std::string_view file;  // mysql_upgrade_info's content
    std::string_view want;
  } cases[] = {
      {"8.0.36\n", "8.0.36"},
      {"10.11.19-MariaDB", "10.11.19"},  // MariaDB's version text
      {"not a version", ""},
  };
  const fs::path dir = fs::path(::testing::TempDir()) / "bm_upgrade_info";
  for (const Case& c : cases) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the check reads it.
    std::ofstream(dir / "mysql_upgrade_info") << c.file;
    DatadirOnly variables(dir.string() + "/");
    HostVars vars(1);
    GetDbFsPrivileges(variables, vars);
    std::optional<std::map<std::string, std::string>> sent = vars.TryRecv();
    // Stops here when nothing was sent, since the next line dereferences the optional.
    ASSERT_TRUE(sent);
    EXPECT_EQ((*sent)["mysql_upgrade_version"], c.want) << c.file;
  }
  fs::remove_all(dir);
}

TEST(GetFileAccess, ModeTextOfFilesAndDirectories) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / "bm_file_access";
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  // The modes are set by chmod afterwards because the umask affects those given at creation. 0640
  // reads as rw- for the owner, r-- for the group and --- for others.
  std::ofstream(dir / "file") << "x";
  ::chmod((dir / "file").c_str(), 0640);
  ::chmod((dir / "sub").c_str(), 0750);
  fs::create_symlink(dir / "file", dir / "link");
  EXPECT_EQ(GetFileAccess((dir / "file").string()), "-rw-r-----");
  EXPECT_EQ(GetFileAccess((dir / "link").string()), "-rw-r-----");  // followed
  EXPECT_EQ(GetFileAccess((dir / "sub").string()), "drwxr-x---");
  ::chmod((dir / "sub").c_str(), 01777);
  // Mode 01777 adds the sticky bit, whose "t" makes the text eleven characters long instead of
  // ten, so it is refused rather than cut.
  auto sticky = GetFileAccess((dir / "sub").string());
  ASSERT_FALSE(sticky);
  EXPECT_EQ(sticky.error().Message(), "unexpected length of file attr 11: \"dtrwxrwxrwx\"");
  EXPECT_FALSE(GetFileAccess((dir / "missing").string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mysqlagent::collectors
