/*
 * Tests the binding parser, the container naming, the process search, the namespace calls and the
 * watchdog. The search tests run on FakeProcFs, whose maps stand for files, directories, links and
 * inodes, so they need neither containers nor privileges. The NetNamespaceTest cases use the real
 * /proc and the process-wide state, and stay on paths where no join succeeds. The watchdog test
 * runs in a second thread on a fake clock that the test moves forward.
 */
#include "zarn-agents/common/netns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <map>

#include "tests/support/captured_log.h"
#include "zarn-core/task/task.h"

namespace common {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// The "0" host comes back as "[::]", the normalised form for all interfaces, so a caller has to
// compare with that spelling. The refused texts each break one rule of the syntax, and one bad
// item is enough to lose the whole list.
TEST(ParseBindingsTest, PlainAndContainerForms) {
  struct Case {
    std::string_view text;
    std::optional<Bindings> want;
  } cases[] = {
      {"127.0.0.1:3306", Bindings{{"127.0.0.1:3306"}, ""}},
      {"0:3306,[::1]:3307", Bindings{{"[::]:3306", "[::1]:3307"}, ""}},
      {"HN=0123456789ab@(127.0.0.1:3306,0:3307)", Bindings{{"127.0.0.1:3306", "[::]:3307"}, "HN=0123456789ab"}},
      {"@(127.0.0.1:3306)", std::nullopt},        // empty name
      {"n@()", std::nullopt},                     // remainder too short
      {"n@(127.0.0.1:3306", std::nullopt},        // no closing parenthesis
      {"n@(a@(127.0.0.1:3306)", std::nullopt},    // two openings
      {"n@127.0.0.1:3306", std::nullopt},         // "@" without "("
      {"127.0.0.1:3306,db1:3306", std::nullopt},  // a name without resolving
      {"127.0.0.1:3306,", std::nullopt},          // empty item
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseBindings(c.text, false), c.want);
  }
}

TEST(ParseBindingsTest, ResolvedNamesAreSorted) {
  std::optional<Bindings> b = ParseBindings("n@(localhost:3306,10.0.0.5:3306)", true);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->ns, "n");
  EXPECT_TRUE(std::is_sorted(b->bind.begin(), b->bind.end()));
  // A superset is expected because localhost may also resolve to an IPv6 address on the machine
  // that runs the test.
  EXPECT_THAT(b->bind, testing::IsSupersetOf({"10.0.0.5:3306", "127.0.0.1:3306"}));
}

TEST(BindingsTest, StringAndContains) {
  Bindings plain{{"127.0.0.1:3306", "[::1]:3306"}, ""};
  Bindings named{{"127.0.0.1:3306"}, "HN=0123456789ab"};
  EXPECT_EQ(plain.String(), "127.0.0.1:3306,[::1]:3306");
  EXPECT_EQ(named.String(), "HN=0123456789ab@(127.0.0.1:3306)");

  using B = std::optional<Bindings>;
  // The first value plays the process and the second the wanted bindings, so "more items" succeeds
  // while "missing item" fails.
  struct Case {
    const char* name;
    B a, b;
    bool want;
  } cases[] = {
      {"both absent", std::nullopt, std::nullopt, true},
      {"one absent", plain, std::nullopt, false},
      {"equal", named, named, true},
      {"more items", Bindings{{"127.0.0.1:3306", "[::]:3307"}, named.ns}, named, true},
      {"same items in another order", Bindings{{"[::1]:3306", "127.0.0.1:3306"}, ""}, plain, true},
      {"other name", Bindings{named.bind, "LX=box"}, named, false},
      {"missing item", named, Bindings{plain.bind, named.ns}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Contains(c.a, c.b), c.want);
  }
}

TEST(ContainerNameTest, SourcesInOrder) {
  // The id has 64 digits with capitals among the first 12, so the expected "HN=0123456789ab" also
  // proves that the name is put in lower case.
  const std::string docker_id = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  using S = std::optional<std::string>;
  // The environment texts that contain NUL bytes are built with an explicit length, since a plain
  // literal would end at the first NUL. For the first case that is 9 for "PATH=/bin", 1 for the
  // NUL, 9 for "HOSTNAME=", 1 for the space, 12 digits and a last NUL, 33 in all.
  struct Case {
    const char* name;
    S environ, cgroup;
    std::string want;  // the name, or "error: " + the reasons
  } cases[] = {
      {"host name from the environment", std::string("PATH=/bin\0HOSTNAME= 0123456789AB\0", 33), std::nullopt,
       "HN=0123456789ab"},
      {"docker cgroup", std::string("HOSTNAME=web1\0", 14), "4:devices:/docker/" + docker_id + "\n3:cpu:/\n",
       "HN=0123456789ab"},
      {"lxc under the system slice", std::string("A=1\0", 4), "5:devices:/lxc/box-7/system.slice/ssh.service\n",
       "LX=box-7"},
      {"nothing readable", std::nullopt, std::nullopt, "error: environ not found; cgroup not found"},
      {"docker id too short", std::string("A=1"), "4:devices:/docker/abc\n",
       "error: environ.HOSTNAME not found ; docker id expected len 64: abc; /lxc/ not found"},
      {"docker id not hex", std::nullopt, "4:devices:/docker/xyz\n",
       "error: environ not found; docker id invalid hex: xyz; /lxc/ not found"},
      {"lxc without slash", std::string("HOSTNAME=web1"), "5:devices:/lxc/box\n",
       "error: invalid environ.HOSTNAME web1; /docker/ not found; lxc parse no '/' suffix: box"},
      {"lxc outside the system slice", std::nullopt, "5:devices:/lxc/box/user.slice/x\n",
       "error: environ not found; /docker/ not found; lxc invalid suffix: box/user.slice/x"},
      {"lxc local name", std::nullopt, "5:devices:/lxc/localhost/system.slice/x\n",
       "error: environ not found; /docker/ not found; lxc invalid id: localhost suffix: localhost/system.slice/x"},
      {"lxc id with a separator", std::nullopt, "5:devices:/lxc/a=b/system.slice/x\n",
       "error: environ not found; /docker/ not found; lxc invalid id: a=b suffix: a=b/system.slice/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = ContainerName(c.environ, c.cgroup);
    // Names and errors are folded into one string, so a case checks the exact order and wording of
    // all the reasons.
    EXPECT_EQ(got ? *got : "error: " + got.error().Message(), c.want);
  }
}

// FakeProcFs is an in-memory /proc: files, directories, links and namespace inodes.
class FakeProcFs final : public ProcFs {
 public:
  // Tests change these maps directly to add or replace single entries of a process.
  std::map<std::string, std::string> files;
  std::map<std::string, std::vector<std::string>> dirs;
  std::map<std::string, std::string> links;
  std::map<std::string, uint64_t> inodes;

  base::Result<std::string> Read(const std::string& path) const override { return Find(files, path); }
  base::Result<std::vector<std::string>> List(const std::string& path) const override { return Find(dirs, path); }
  base::Result<std::string> ReadLink(const std::string& path) const override { return Find(links, path); }
  base::Result<uint64_t> Inode(const std::string& path) const override { return Find(inodes, path); }

  // AddContainer adds process `pid` in namespace `ns_inode`, named by its HOSTNAME, listening on
  // 127.0.0.1:3306 through descriptor 3.
  void AddContainer(int pid, uint64_t ns_inode, std::string_view hostname) {
    const std::string dir = fmt::format("/proc/{}", pid);
    dirs["/proc"].push_back(std::to_string(pid));
    inodes[dir + "/ns/net"] = ns_inode;
    files[dir + "/environ"] = fmt::format("HOSTNAME={}", hostname);
    files[dir + "/net/tcp"] =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:0CEA 00000000:0000 0A 00000000:00000000 00:00000000 00000000   999        0 4242 1\n";
    dirs[dir + "/fd"] = {"0", "3"};
    // Descriptor 0 is not a socket, so the search has to pass over a link of another kind.
    links[dir + "/fd/0"] = "/dev/null";
    links[dir + "/fd/3"] = "socket:[4242]";
  }

 private:
  template <class Map>
  static base::Result<typename Map::mapped_type> Find(const Map& map, const std::string& path) {
    auto it = map.find(path);
    // A path that is not in the map acts like a missing file, which is how the tests represent a
    // process that has gone.
    if (it == map.end()) return base::Err("open " + path + ": no such file or directory");
    return it->second;
  }
};

class NamespaceMatchTest : public testing::Test {
 protected:
  static constexpr uint64_t kRootInode = 4026531840;
  void SetUp() override {
    // Besides the processes added below, the listing holds two entries that are not numbers, and
    // PID 1, which the search must leave out.
    proc_.dirs["/proc"] = {"self", "1", "sys"};
    // The three processes listen on the same address and differ in namespace and name only. A
    // wanted name and address therefore single out 42: 43 has the same name but the root inode,
    // and 44 has another name.
    proc_.AddContainer(42, 4026532001, "0123456789ab");
    proc_.AddContainer(43, kRootInode, "0123456789ab");  // the host's own namespace
    proc_.AddContainer(44, 4026532002, "ba9876543210");
  }
  FakeProcFs proc_;
  testsupport::CapturedLog log_;
};

TEST_F(NamespaceMatchTest, ProcessBindingsOfAContainer) {
  std::optional<Bindings> b = ProcessBindings(proc_, 42, kRootInode);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->String(), "HN=0123456789ab@(127.0.0.1:3306)");
  EXPECT_THAT(log_.Lines(), testing::Contains("[DEBUG] pid 42 inode 4026532001(!=4026531840) binding "
                                              "HN=0123456789ab@(127.0.0.1:3306)"));
  EXPECT_EQ(ProcessBindings(proc_, 43, kRootInode), std::nullopt);  // not in a container
  EXPECT_EQ(ProcessBindings(proc_, 99, kRootInode), std::nullopt);  // gone
}

TEST_F(NamespaceMatchTest, MatchingPidsByNameAndAddresses) {
  EXPECT_THAT(MatchingPids(proc_, *ParseBindings("HN=0123456789ab@(127.0.0.1:3306)", false), kRootInode),
              ElementsAre(42));
  // The name fits but the port does not, so a matching name alone is not enough.
  EXPECT_THAT(MatchingPids(proc_, *ParseBindings("HN=0123456789ab@(127.0.0.1:3307)", false), kRootInode),
              testing::IsEmpty());
  // The host name in capitals becomes the same container name, so two processes now match.
  // MatchingPids reports both, and refusing an ambiguous result is left to SetupNetNamespace.
  proc_.AddContainer(45, 4026532003, "0123456789AB");
  EXPECT_THAT(MatchingPids(proc_, *ParseBindings("HN=0123456789ab@(127.0.0.1:3306)", false), kRootInode),
              ElementsAre(42, 45));
}

TEST_F(NamespaceMatchTest, UnnamedContainerWarns) {
  // "web1" is not 12 hex digits and the fake has no cgroup file for this process, so both sources
  // of a name fail.
  proc_.files["/proc/44/environ"] = "HOSTNAME=web1";
  std::optional<Bindings> b = ProcessBindings(proc_, 44, kRootInode);
  ASSERT_TRUE(b.has_value());
  // With an empty name the text has the plain form, without "@(" and ")". The addresses are still
  // found.
  EXPECT_EQ(b->String(), "127.0.0.1:3306");
  EXPECT_THAT(log_.Lines(), testing::Contains("[WARN] Cannot retrieve container name: invalid environ.HOSTNAME "
                                              "web1; cgroup not found"));
}

// Both calls succeed without touching a namespace. This holds only while nothing in the same test
// process has joined one, because the joined state is never reset.
TEST(NetNamespaceTest, DefaultNamespaceNeedsNoJoin) {
  EXPECT_TRUE(SetupNetNamespace(Bindings{{"127.0.0.1:3306"}, ""}).has_value());
  EXPECT_TRUE(SetDefaultNetNamespace().has_value());
}

TEST(NetNamespaceTest, UnmatchedContainerBindingFails) {
  testsupport::CapturedLog log;
  // Port 1 together with this container name is not expected on the test machine. The message is
  // the same whether no process matches or namespaces cannot be inspected at all.
  base::Status s = SetupNetNamespace(*ParseBindings("HN=0123456789ab@(127.0.0.1:1)", false));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "SetupNetNamespace cannot match bindings HN=0123456789ab@(127.0.0.1:1)");
  EXPECT_THAT(log.Lines(), testing::Contains("[WARN] SetupNetNamespace cannot match bindings "
                                             "HN=0123456789ab@(127.0.0.1:1)"));
}

TEST(NetNamespaceTest, JoiningAMissingProcessFails) {
  testsupport::CapturedLog log;
  // INT_MAX lies far above the largest PID that Linux hands out, so opening the namespace file
  // fails before any attempt to switch.
  base::Status s = JoinNetNamespace(INT_MAX);
  ASSERT_FALSE(s.has_value());
  EXPECT_THAT(s.error().Message(), HasSubstr("cannot find net namespace of PID 2147483647"));
  EXPECT_THAT(log.Lines(), ElementsAre("[WARN] Cannot find net namespace of PID 2147483647"));
  EXPECT_TRUE(SetDefaultNetNamespace().has_value());  // nothing was joined
}

TEST(PidWatchdogTest, ExitsTenSecondsAfterTheProcessDisappears) {
  testsupport::CapturedLog log;
  task::FakeClock clock;
  // The watchdog thread writes these values while the test reads them, so both are atomic.
  std::atomic<int> checks = 0;
  std::atomic<int> exit_status = -1;
  auto watchdog = task::Go("pidWatchdog", [&] {
    RunPidWatchdog(
        42, clock, [&](int pid) { return pid == 42 && ++checks < 3; }, [&](int status) { exit_status = status; });
  });
  for (int i = 0; i < 3; ++i) {
    // The clock may only move once the watchdog is asleep on it; otherwise the time would pass
    // before the sleep begins and the test would get stuck. The count equals i here because each
    // sleep comes before its check.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(checks, i);
    clock.Advance(std::chrono::seconds(5));
  }
  // The clock now stands at 15 seconds. The exit must come 10 seconds later, so the test stops at
  // 9 to show that it is not early and then adds the last one.
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the grace period
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(exit_status, -1);
  clock.Advance(std::chrono::seconds(9));
  EXPECT_EQ(exit_status, -1);
  clock.Advance(std::chrono::seconds(1));
  // Here `exit` is a function that returns, so the watchdog ends normally. Joining it first makes
  // sure that the status has been written before it is read.
  watchdog.Join();
  EXPECT_EQ(exit_status, 0);
  EXPECT_THAT(log.Lines(), ElementsAre("[DEBUG] pidWatchdog(42)", "[WARN] PID 42 disappeared, exiting in 10 seconds"));
}

}  // namespace
}  // namespace common
