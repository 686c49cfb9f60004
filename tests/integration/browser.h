// Headless Chromium for the tests of the sink's page: find it, have it load a page, run the
// page's script and print the DOM the script made.
//
//   const std::filesystem::path chromium = testbrowser::OnPath("chromium");
//   if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
//   std::string dom = testbrowser::DumpDom(chromium, "http://127.0.0.1:8080/", dir, "page");
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process_helpers.h"

namespace testbrowser {

// OnPath finds a program in PATH, or gives an empty path.
inline std::filesystem::path OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  const std::string dirs = path ? path : "";
  for (size_t start = 0; start <= dirs.size();) {
    const size_t colon = std::min(dirs.find(':', start), dirs.size());
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, colon - start)) / program;
    if (colon > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return {};
}

// WaitFor waits for pid to exit within limit and gives its status, or kills it and gives -1.
inline int WaitFor(pid_t pid, std::chrono::seconds limit) {
  int status = 0;
  const bool exited = testproc::Eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (exited) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  testproc::Kill(pid);
  return -1;
}

// DumpDom has chromium load url, run its script for eight seconds of virtual time and gives the
// DOM; its profile, output and errors are files in dir named after `name`.
inline std::string DumpDom(const std::filesystem::path& chromium, const std::string& url,
                           const std::filesystem::path& dir, const std::string& name) {
  std::vector<std::string> args = {"--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + (dir / ("profile-" + name)).string(),
                                   "--virtual-time-budget=8000",
                                   "--dump-dom",
                                   url};
  if (geteuid() == 0) args.insert(args.begin(), "--no-sandbox");  // Chromium refuses to start as root without it
  const std::filesystem::path out = dir / (name + ".html"), err = dir / (name + ".err");
  const pid_t browser = testproc::Spawn(chromium, args, {.out = out, .err = err});
  EXPECT_GT(browser, 0);
  EXPECT_EQ(WaitFor(browser, std::chrono::seconds(90)), 0) << testproc::ReadFile(err);
  return testproc::ReadFile(out);
}

}  // namespace testbrowser
