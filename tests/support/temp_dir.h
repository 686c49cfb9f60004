// For tests: TempDir is a fresh directory "/tmp/<name>.XXXXXX", removed with everything in it
// when the object goes. It is made in /tmp whatever TMPDIR says, so that the path of a socket
// inside stays well below the ~100 bytes a socket address holds. DeathTestDir is the same for
// tests with "threadsafe" death tests, whose children leave nothing behind either.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // The directory is made in `parent`, which must exist.
  explicit TempDir(std::string_view name = "bm_test", const std::filesystem::path& parent = "/tmp") {
    std::string templ = (parent / (std::string(name) + ".XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp " + templ + " failed");
    path_ = templ;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// DeathTestDir is a TempDir for a test with death tests in the "threadsafe" style. Their child
// runs the test again in a process of its own and ends inside the statement under test, before
// any destructor runs, so a directory of its own would stay. The test's directory is named in
// the environment the child inherits, and the child's directory is made inside it: removing the
// test's removes the child's. One at a time; not thread-safe (it sets the environment).
class DeathTestDir {
 public:
  explicit DeathTestDir(std::string_view name)
      : outer_(std::getenv(kOuterVariable) == nullptr),
        dir_(name, outer_ ? std::filesystem::path("/tmp") : std::filesystem::path(std::getenv(kOuterVariable))) {
    if (outer_) ::setenv(kOuterVariable, dir_.Path().c_str(), 1);
  }
  DeathTestDir(const DeathTestDir&) = delete;
  DeathTestDir& operator=(const DeathTestDir&) = delete;
  ~DeathTestDir() {
    if (outer_) ::unsetenv(kOuterVariable);
  }

  const std::filesystem::path& Path() const { return dir_.Path(); }

 private:
  static constexpr const char* kOuterVariable = "BM_DEATH_TEST_OUTER_DIR";
  const bool outer_;  // false in a death test's child
  TempDir dir_;
};

}  // namespace testsupport
