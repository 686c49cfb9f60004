/*
 * Checks the supervisor test by changing this process's own environment, and the kernel release by
 * comparing it with uname and by trying a missing path.
 */
#include "zarn-agents/sys/ps/ps.h"

#include <stdlib.h>
#include <sys/utsname.h>

#include <gtest/gtest.h>

namespace ps {
namespace {

TEST(IsSupervisorChildTest, NeedsANonEmptyValue) {
  struct Case {
    const char* value;  // null: unset
    bool want;
  };
  // "no" is true because the value is not interpreted.
  const Case cases[] = {{nullptr, false}, {"", false}, {"1", true}, {"no", true}};
  // The cases can share one process because the variable is read anew on each call.
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv(kSupervisorEnv, c.value, 1);
    } else {
      ::unsetenv(kSupervisorEnv);
    }
    EXPECT_EQ(IsSupervisorChild(), c.want) << (c.value ? c.value : "unset");
  }
  ::unsetenv(kSupervisorEnv);
}

TEST(GetOsReleaseTest, IsTheKernelRelease) {
  struct utsname names;
  ASSERT_EQ(::uname(&names), 0);
  auto release = GetOsRelease();
  ASSERT_TRUE(release) << release.error().Message();
  EXPECT_EQ(*release, names.release);
}

TEST(GetOsReleaseTest, MissingFile) {
  auto release = GetOsRelease("/nonexistent/osrelease");
  ASSERT_FALSE(release);
  EXPECT_EQ(release.error().Message(), "open /nonexistent/osrelease: No such file or directory");
}

}  // namespace
}  // namespace ps
