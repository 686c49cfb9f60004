#include "zarn-agents/common/companion_link.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <thread>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/captured_log.h"
#include "tests/support/temp_dir.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-core/task/select.h"

namespace common {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPatience = 5s;

template <class T>
std::optional<T> recvWithin(task::Chan<T>& queue) {
  auto r = task::Select(task::OnRecv(queue), task::Until(task::RealClock(), task::RealClock().SteadyNow() + kPatience));
  if (r.index != 0 || r.closed) return std::nullopt;
  return std::move(r.template Received<0>());
}

bool closedWithin(const task::Notice& n) {
  task::Select(task::OnNotice(n), task::Until(task::RealClock(), task::RealClock().SteadyNow() + kPatience));
  return n.Closed();
}

int dialFd(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  return fd;
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Companion is the other end, driven by the test: it reads the agent's records and sends samples.
struct Companion {
  explicit Companion(const std::string& path) : conn(dialFd(path)), in(conn), out(conn) {}
  Conn conn;
  RecordReader<MetricAgentData> in;
  RecordWriter<api::QuerySample> out;
};

// Fixture verbs: StartAgent runs the agent's side of the link (the server-info sender and the
// sample collector) on a socket in a fresh directory; Offer puts a variable record on its queue;
// NextSample is the next sample it queued.
class CompanionLink : public ::testing::Test {
 protected:
  void StartAgent() {
    link_ = ConnectAgents(path_, &checkins_, "connectToSniffer", false, task::Go,
                          {GetMetricAgentDataSenderFunc(serverInfo_), [this](Conn& c, const task::Notice&) {
                             CollectQuerySamples(c, {.queue = samples_, .checkins = checkins_});
                             return kCommRestart;
                           }});
  }
  void TearDown() override {
    if (!link_.task) return;
    link_.exitRequest->Close();
    EXPECT_TRUE(closedWithin(*link_.exitCompleted));
    link_.task.reset();
  }

  MetricAgentData Offer(std::string value) {
    MetricAgentData d{.Type = MetricAgentDataType::kVariable, .Name = "sql_mode", .Value = std::move(value)};
    EXPECT_TRUE(serverInfo_.TrySend(d));
    return d;
  }
  std::optional<api::QuerySample> NextSample() { return recvWithin(samples_); }

  testsupport::TempDir dir_;
  const fs::path socketDir_ = dir_.Path() / "bm-mysql-metrics_7";
  const std::string path_ = (socketDir_ / "ipc").string();
  task::Chan<MetricAgentData> serverInfo_{512};
  task::Chan<api::QuerySample> samples_{256};
  checkin::Registry checkins_;
  LinkSignals link_;
};

TEST_F(CompanionLink, RecordsFlowBothWaysOnATightlyKeptSocket) {
  fs::create_directory(socketDir_);
  fs::permissions(socketDir_, fs::perms::all);  // too open: narrowed
  {
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);  // a socket left by an earlier run: replaced
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ASSERT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    close(stale);
  }
  StartAgent();
  EXPECT_EQ(modeOf(socketDir_), 0750u);
  EXPECT_EQ(modeOf(path_), 0700u);

  Companion c(path_);
  const MetricAgentData d = Offer("ANSI_QUOTES");
  EXPECT_EQ(c.in.Read(), d);
  const api::QuerySample s{.Query = 5, .Text = "select 1", .ConnectionId = "42"};
  ASSERT_TRUE(c.out.Write(s));
  EXPECT_EQ(NextSample(), s);
  EXPECT_EQ(checkins_.Status("connectToSniffer"), "OK");

  link_.exitRequest->Close();
  ASSERT_TRUE(closedWithin(*link_.exitCompleted));
  EXPECT_EQ(c.in.Read().error().Message(), "EOF");
  EXPECT_EQ(checkins_.Status("connectToSniffer"), "ExitedOK");
  EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));  // a clean stop takes the socket along
}

TEST_F(CompanionLink, ASecondCompanionReplacesTheFirst) {
  StartAgent();
  Companion first(path_);
  const MetricAgentData a = Offer("a");  // offered before the read waits for it
  EXPECT_EQ(first.in.Read(), a);  // both functions run on the first connection

  Companion second(path_);
  EXPECT_EQ(first.in.Read().error().Message(), "EOF");
  const MetricAgentData b = Offer("b");
  EXPECT_EQ(second.in.Read(), b);
  const api::QuerySample s{.Query = 9};
  ASSERT_TRUE(second.out.Write(s));
  EXPECT_EQ(NextSample(), s);
}

TEST_F(CompanionLink, ACompanionThatLeavesIsWaitedFor) {
  testsupport::CapturedLog log(logging::kWarn);
  StartAgent();
  {
    Companion gone(path_);
    const MetricAgentData a = Offer("a");  // offered before the read waits for it
    EXPECT_EQ(gone.in.Read(), a);
  }
  // The reader ends with the error, the sender with the restart (or with a failed write, when it
  // meets the closed connection first); what comes meanwhile waits for the next companion.
  const MetricAgentData waiting = Offer("b");
  Companion next(path_);
  EXPECT_EQ(next.in.Read(), waiting);
  ASSERT_TRUE(next.out.Write(api::QuerySample{.Query = 3}));
  EXPECT_EQ(NextSample()->Query, 3u);
  EXPECT_THAT(log.Lines(), testing::Contains("[WARN] error reading sample: EOF"));
}

// Samples that find the queue full are dropped and counted; the transform sees every sample.
TEST(CollectQuerySamples, DropsAndCountsWhatAFullQueueCannotTake) {
  testsupport::CapturedLog log(logging::kInfo);
  task::Chan<api::QuerySample> queue(1);
  ASSERT_TRUE(queue.TrySend(api::QuerySample{.Query = 100}));  // full until the test takes it
  std::atomic<int> seen = 0;
  task::Notice release;
  auto transform = [&](api::QuerySample& s) {
    s.Host = 7;
    if (++seen == 3) release.Wait();  // the third waits until there is room again
  };
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Conn agent(fds[0]), companion(fds[1]);
  RecordWriter<api::QuerySample> out(companion);
  for (uint64_t q : {1, 2, 3}) ASSERT_TRUE(out.Write({.Query = q}));
  checkin::Registry checkins;
  task::Task reader = task::Go(
      "reader", [&] { CollectQuerySamples(agent, {.queue = queue, .checkins = checkins, .transform = transform}); });

  while (seen < 3) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(queue.Recv()->Query, 100u);
  release.Close();
  EXPECT_EQ(recvWithin(queue), (api::QuerySample{.Query = 3, .Host = 7}));
  companion.Shut();
  reader.Join();
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"[WARN] collectQuerySamples: cannot queue sample",
                                      "[INFO] collectQuerySamples: queued sample successfully after discarding 2",
                                      "[WARN] error reading sample: EOF"}));
  EXPECT_EQ(checkins.Status("collectQuerySamples"), "Exited");  // after "Error"
}

// What a sample holds once queued is bounded: its text is cut to what the agent sends, and a
// sample that holds too much besides is dropped. Streams that end badly over and over are
// summarised by the reporter the link keeps across connections.
TEST(CollectQuerySamples, BoundsWhatASampleHoldsAndSummarisesBadStreams) {
  testsupport::CapturedLog log(logging::kInfo);
  task::Chan<api::QuerySample> queue(4);
  CurrentError readErrors{.prefix = "error reading sample: ", .interval = std::chrono::hours(1), .sticky = true};
  checkin::Registry checkins;
  for (int connection = 0; connection < 3; ++connection) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Conn agent(fds[0]), companion(fds[1]);
    RecordWriter<api::QuerySample> out(companion);
    if (connection == 0) {
      ASSERT_TRUE(out.Write({.Query = 1, .Text = std::string(100, 'x')}));
      ASSERT_TRUE(out.Write({.Query = 2, .User = std::string(kMaxSampleBytes, 'u')}));
      ASSERT_TRUE(out.Write({.Query = 3, .Text = "short"}));
    }
    companion.Shut();
    CollectQuerySamples(agent, {.queue = queue, .checkins = checkins, .maxTextLength = 10, .readErrors = &readErrors});
  }
  api::QuerySample cut = *queue.TryRecv();
  EXPECT_EQ(cut.Text, std::string(10, 'x'));
  EXPECT_TRUE(cut.Truncated);
  EXPECT_LT(cut.Text.capacity(), 100u);
  EXPECT_EQ(queue.TryRecv()->Query, 3u);
  EXPECT_FALSE(queue.TryRecv());
  EXPECT_THAT(log.Lines(),
              ElementsAre(HasSubstr("[WARN] collectQuerySamples: dropping samples that hold more than 65536 bytes"),
                          "[WARN] error reading sample: EOF"));
}

TEST_F(CompanionLink, AClosedQueueEndsTheLink) {
  StartAgent();
  Companion c(path_);
  const MetricAgentData a = Offer("a");  // offered before the read waits for it
  EXPECT_EQ(c.in.Read(), a);
  serverInfo_.Close();
  EXPECT_TRUE(closedWithin(*link_.exitCompleted));
  EXPECT_EQ(c.in.Read().error().Message(), "EOF");
}

// The dialling side, as the companion runs it, finds the listener once it is there.
TEST_F(CompanionLink, TheDiallingSideRetriesUntilTheListenerIsThere) {
  task::Chan<MetricAgentData> received(8);
  task::Chan<api::QuerySample> toSend(8);
  LinkSignals companion = ConnectAgents(path_, nullptr, "", true, task::Go,
                                        {[&](Conn& c, const task::Notice&) {
                                           RecordReader<MetricAgentData> in(c);
                                           while (auto d = in.Read()) received.Send(std::move(*d));
                                           return kCommRestart;
                                         },
                                         SenderFunc(toSend)});
  std::this_thread::sleep_for(300ms);  // a failed dial or two
  StartAgent();
  const MetricAgentData d = Offer("x");
  EXPECT_EQ(recvWithin(received), d);
  ASSERT_TRUE(toSend.TrySend(api::QuerySample{.Query = 11}));
  EXPECT_EQ(NextSample()->Query, 11u);
  companion.exitRequest->Close();
  EXPECT_TRUE(closedWithin(*companion.exitCompleted));
}

// The socket is only ever made in a directory of its own that it cannot be led out of.
TEST(CompanionLinkDeathTest, UnsafePlacesAreRefused) {
  // The default ("fast") style forks without running the test again, so the child sees the
  // same directory and what it leaves there is checked below.
  testsupport::TempDir dir;
  const fs::path file = dir.Path() / "file_1";
  fs::create_directory(file);
  std::ofstream(file / "ipc") << "not a socket";
  fs::create_directory(dir.Path() / "elsewhere");
  fs::create_directory_symlink(dir.Path() / "elsewhere", dir.Path() / "link_1");
  fs::create_directory(dir.Path() / "sock_1");
  fs::create_symlink(dir.Path() / "elsewhere" / "ipc", dir.Path() / "sock_1" / "ipc");
  const std::vector<CommFunc> funcs{[](Conn&, const task::Notice&) { return kCommFinished; }};
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"ipc", "invalid socket path ipc"},
      {"./ipc", "invalid socket path ./ipc"},
      {(file / "ipc").string(), "not a socket, left in place: " + (file / "ipc").string()},
      {(dir.Path() / "link_1" / "ipc").string(), "error creating run dir: .*link_1 is a symlink"},
      {(dir.Path() / "sock_1" / "ipc").string(), "not a socket, left in place: .*sock_1/ipc \\(a symlink\\)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EXIT(ConnectAgents(c.path, nullptr, "", false, task::Go, funcs), testing::ExitedWithCode(1), c.message);
  }
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(std::ifstream(file / "ipc").rdbuf()), {}), "not a socket");
  EXPECT_TRUE(fs::is_empty(dir.Path() / "elsewhere"));
}

}  // namespace
}  // namespace common
