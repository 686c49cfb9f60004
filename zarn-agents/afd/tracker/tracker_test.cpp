/*
 * Exercises fault sharing against a real temporary directory, with times passed in rather than
 * waited for. The cases call Record or Detect directly and then compare the directory, the queue
 * and the captured log; the last one runs the recording task over real queues instead. A tracker
 * remembers the files it has seen, so the scans within a case form one timeline and their order
 * matters.
 */
#include "zarn-agents/afd/tracker/tracker.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/captured_log.h"
#include "tests/support/temp_dir.h"
#include "zarn-core/task/task.h"

namespace afd::tracker {
namespace {

using testsupport::CapturedLog;
using testsupport::TempDir;

namespace fs = std::filesystem;
using std::chrono::seconds;

// The events here mostly start at this same second, so one recorded at kNow + n seconds is n
// seconds old.
constexpr TimePoint kNow = TimePoint(seconds(1'700'000'000));

class TrackerTest : public ::testing::Test {
 public:  // the case tables' plant functions use the verbs
  Settings settings() const {
    return {.notifyDir = dir_.Path().string(),
            .interlude = std::chrono::minutes(2),
            .faultFileName = "bm-mysql-metrics-%s.fault",
            .agentName = "bm-mysql-metrics"};
  }

  // Verbs over the fault directory.
  fs::path Path(const std::string& name) const { return dir_.Path() / name; }
  // Gives the file a modification time on the system clock's scale. The file clock may count from
  // another epoch, so the age is taken on the system clock and subtracted from the file clock's
  // present.
  void Put(const std::string& name, const std::string& content, TimePoint modified = kNow) const {
    // The temporary stream closes at the end of this statement. A later flush would reset the
    // modification time set next.
    std::ofstream(Path(name)) << content;
    fs::last_write_time(Path(name), fs::file_time_type::clock::now() - (std::chrono::system_clock::now() - modified));
  }
  // A missing file reads as empty text, the same as an empty one.
  std::string Read(const std::string& name) const {
    std::stringstream s;
    s << std::ifstream(Path(name)).rdbuf();
    return s.str();
  }
  // Looks at the name itself and not at a link's target, so a dangling link still counts as
  // existing.
  bool Exists(const std::string& name) const { return fs::exists(fs::symlink_status(Path(name))); }
  static std::string EventJson(const std::string& uuid) {
    return nlohmann::json(api::Event{.Start = 1'700'000'000, .UUID = uuid, .Type = "MySQL Server Stall"}).dump();
  }
  // Scan runs one detection at kNow + `after`.
  void Scan(seconds after = seconds(0)) { tracker_.Detect(kNow + after, outbound_, *state_); }

  // Members are built in this order: the tracker's settings need the directory's path, and the
  // state comes from the registry.
  TempDir dir_;
  Tracker tracker_{settings()};
  task::Chan<api::Event> outbound_{5};
  checkin::Registry registry_;
  std::shared_ptr<checkin::State> state_ = registry_.StartWithTimeout("tracker.detectFaults", checkin::Duration::zero());
};

// The whole path of a shared fault: written at an age of exactly 120 seconds, then decoded again
// by ReadFaultFile into an equal event.
TEST_F(TrackerTest, RecordWritesTheEventAsOneJsonLineReadableByTheGroup) {
  const api::Event event{.Start = 1'700'000'000, .UUID = "0123456789abcdef0123456789abcdef", .Host = 7,
                         .Type = "MySQL Server Stall", .Score = 9};
  tracker_.Record(event, kNow + seconds(120));  // exactly the interlude: still recent
  const std::string name = "bm-mysql-metrics-0123456789abcdef0123456789abcdef.fault";
  EXPECT_EQ(Read(name), nlohmann::json(event).dump() + "\n");
  EXPECT_EQ(fs::status(Path(name)).permissions(), fs::perms(0640));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.Path()), fs::directory_iterator()), 1);  // no .tmp left
  EXPECT_EQ(ReadFaultFile(Path(name).string()).value(), event);
}

// One second past the limit: 121 seconds against an interlude of 120, so no file appears and the
// only trace is a debug line.
TEST_F(TrackerTest, RecordIgnoresAFaultOlderThanTheInterlude) {
  CapturedLog log;
  tracker_.Record(api::Event{.Start = 1'700'000'000, .UUID = "ab"}, kNow + seconds(121));
  EXPECT_FALSE(Exists("bm-mysql-metrics-ab.fault"));
  ASSERT_EQ(log.Lines().size(), 1u);
  // The start is printed in hexadecimal: 0x6553f100 is 1'700'000'000.
  EXPECT_TRUE(log.Lines()[0].starts_with("[DEBUG] fault is too old, ignoring: api.Event{Start:0x6553f100, UUID:\"ab\""))
      << log.Lines()[0];
}

// Links wait at both names that Record uses, the temporary and the final one. Opening either
// through its link would overwrite "keep" in the target.
TEST_F(TrackerTest, RecordReplacesPlantedLinksInsteadOfWritingThroughThem) {
  const fs::path outside = dir_.Path() / "outside";
  std::ofstream(outside) << "keep";
  fs::create_symlink(outside, Path("bm-mysql-metrics-ab.fault"));
  fs::create_symlink(outside, Path("bm-mysql-metrics-ab.fault.tmp"));
  tracker_.Record(api::Event{.Start = 1'700'000'000, .UUID = "ab"}, kNow);
  EXPECT_EQ(Read("outside"), "keep");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path("bm-mysql-metrics-ab.fault"))));
  EXPECT_FALSE(Exists("bm-mysql-metrics-ab.fault.tmp"));
}

// Each case fails at a different step, which the expected prefix tells apart: a missing directory
// gets as far as creating the file, a plain file in the directory's place already fails at the
// removal before it, and a UUID with a path in it is refused.
TEST_F(TrackerTest, RecordLogsWhatCannotBeWritten) {
  struct Case {
    const char* name;
    std::string dir;
    std::string uuid;
    std::string wantPrefix;
  } cases[] = {
      {"missing directory", (dir_.Path() / "missing").string(), "ab", "[WARN] create "},
      {"a file for a directory", (dir_.Path() / "file").string(), "ab", "[WARN] remove "},
      {"an identifier that climbs", dir_.Path().string(), "../ab", "[WARN] fault event \"../ab\" has no usable"},
  };
  // The table holds only path strings, so this file may be made after it, as long as it exists
  // before the loop.
  std::ofstream(dir_.Path() / "file") << "x";
  for (const Case& c : cases) {
    CapturedLog log(logging::kWarn);
    Settings s = settings();
    s.notifyDir = c.dir;
    Tracker(s).Record(api::Event{.Start = 1'700'000'000, .UUID = c.uuid}, kNow);
    ASSERT_EQ(log.Lines().size(), 1u) << c.name;
    EXPECT_TRUE(log.Lines()[0].starts_with(c.wantPrefix)) << c.name << ": " << log.Lines()[0];
  }
}

TEST_F(TrackerTest, AnotherAgentsRecentFaultIsHandedOnOnceAndDeletedAfterFiveSeconds) {
  CapturedLog log;
  Put("bm-other-1.fault", EventJson("one"));
  Scan();
  std::optional<api::Event> got = outbound_.TryRecv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->UUID, "one");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"[INFO] acknowledged fault bm-other-1.fault"});
  // The file was first seen at kNow. At 5 seconds it is not yet older than the limit and stays; at
  // 6 it goes. It must not be queued a second time either.
  Scan(seconds(5));
  EXPECT_FALSE(outbound_.TryRecv());
  EXPECT_TRUE(Exists("bm-other-1.fault"));
  Scan(seconds(6));
  EXPECT_FALSE(Exists("bm-other-1.fault"));
  EXPECT_EQ(state_->Get(), "OK");
}

// Two scans six seconds apart give every file the chance both to be handed on and to be deleted.
// Logging at info level keeps debug lines out of the check for silence.
TEST_F(TrackerTest, WhatTheScanLeavesAlone) {
  CapturedLog log(logging::kInfo);
  Put("bm-mysql-metrics-own.fault", EventJson("own"));
  // 121 seconds before the scan, one more than the interlude.
  Put("bm-other-old.fault", EventJson("old"), kNow - seconds(121));
  Put("bm-other.log", EventJson("log"));
  Scan();
  Scan(seconds(6));
  EXPECT_FALSE(outbound_.TryRecv());
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_TRUE(Exists("bm-mysql-metrics-own.fault"));  // this agent's own: neither read nor deleted
  EXPECT_TRUE(Exists("bm-other.log"));
  EXPECT_FALSE(Exists("bm-other-old.fault"));  // too old to hand on, deleted all the same
}

// A directory that is named like a fault file cannot be deleted: it is warned about once, not
// again each time the seen files are cleared.
TEST_F(TrackerTest, ADirectoryNamedLikeAFaultIsWarnedAboutOnce) {
  fs::create_directory(Path("x.fault"));
  CapturedLog log(logging::kWarn);
  // From 7 seconds on the entry is past its five seconds. If a failed deletion made the tracker
  // forget the name, a following scan would take it for new and warn again.
  for (int s : {0, 1, 7, 8, 14, 20, 30}) Scan(seconds(s));
  EXPECT_EQ(log.Lines().size(), 1u);
}

// All cases share one tracker and the name x.fault, so each relies on the earlier one having been
// forgotten; otherwise its file would count as seen and log nothing.
TEST_F(TrackerTest, UnreadableFaultFilesAreLoggedOnceAndDeleted) {
  struct Case {
    const char* name;
    // The fixture is passed in because the table's lambdas capture nothing.
    std::function<void(TrackerTest&)> plant;
    std::string wantPrefix;
  } cases[] = {
      {"bad JSON", [](TrackerTest& t) { t.Put("x.fault", "{\"start\": "); },
       "[WARN] Couldn't unmarshall JSON for fault file x.fault: "},
      {"not an object", [](TrackerTest& t) { t.Put("x.fault", "[1, 2]"); },
       "[WARN] Couldn't unmarshall JSON for fault file x.fault: not a JSON object"},
      {"a field of the wrong type", [](TrackerTest& t) { t.Put("x.fault", "{\"start\": \"soon\"}"); },
       "[WARN] Couldn't unmarshall JSON for fault file x.fault: json: start"},
      {"deep nesting", [](TrackerTest& t) { t.Put("x.fault", std::string(10000, '[')); },
       "[WARN] Couldn't unmarshall JSON for fault file x.fault: too deeply nested"},
      {"too large", [](TrackerTest& t) { t.Put("x.fault", std::string(kMaxFaultFileSize + 1, ' ')); },
       "[WARN] "},
      {"a symbolic link", [](TrackerTest& t) { fs::create_symlink("/dev/zero", t.Path("x.fault")); },
       "[WARN] open "},
      {"a directory", [](TrackerTest& t) { fs::create_directory(t.Path("x.fault")); }, "[WARN] "},
  };
  for (const Case& c : cases) {
    TrackerTest& t = *this;
    fs::remove_all(Path("x.fault"));
    c.plant(t);
    CapturedLog log(logging::kWarn);
    Scan();
    // The second scan shows that a file which failed once is not read and logged again.
    Scan(seconds(1));
    ASSERT_EQ(log.Lines().size(), 1u) << c.name;
    EXPECT_TRUE(log.Lines()[0].starts_with(c.wantPrefix)) << c.name << ": " << log.Lines()[0];
    EXPECT_FALSE(outbound_.TryRecv()) << c.name;
    Scan(seconds(7));
    // A directory cannot be deleted like a file, so it is still there.
    if (std::string(c.name) != "a directory") {
      EXPECT_FALSE(Exists("x.fault")) << c.name;
    }
    Scan(seconds(8));  // forgotten once gone: a file of the same name would be new
  }
}

// A file whose event found no room must not be marked as seen, or its fault would be lost.
TEST_F(TrackerTest, AFullQueueLeavesTheFileForTheNextTick) {
  task::Chan<api::Event> full(1);
  ASSERT_TRUE(full.TrySend(api::Event{}));
  Put("bm-other-1.fault", EventJson("one"));
  {
    CapturedLog log;
    tracker_.Detect(kNow, full, *state_);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"[DEBUG] couldn't send fault notification to channel"});
  }
  full.TryRecv();
  // Had the first scan marked the file, it would now be 6 seconds past that and be deleted unsent.
  tracker_.Detect(kNow + seconds(6), full, *state_);  // new again: handed on, not deleted
  EXPECT_EQ(full.TryRecv()->UUID, "one");
  EXPECT_TRUE(Exists("bm-other-1.fault"));
}

// The second failing scan adds no log line, yet the check-in state still shows the error until a
// scan succeeds.
TEST_F(TrackerTest, AMissingDirectoryIsAnErrorLoggedOnce) {
  CapturedLog log(logging::kWarn);
  Settings s = settings();
  s.notifyDir = (dir_.Path() / "missing").string();
  Tracker t(s);
  t.Detect(kNow, outbound_, *state_);
  t.Detect(kNow + seconds(1), outbound_, *state_);
  EXPECT_EQ(log.Lines().size(), 1u);
  EXPECT_TRUE(state_->Get().starts_with("Error")) << state_->Get();
  fs::create_directory(dir_.Path() / "missing");
  t.Detect(kNow + seconds(2), outbound_, *state_);
  EXPECT_EQ(state_->Get(), "OK");
}

TEST_F(TrackerTest, RecordingUsesTheLastTickAndEndsWhenAQueueCloses) {
  task::Chan<TimePoint> ticks(1);
  task::Chan<api::Event> inbound(5);
  task::Task recording = task::Go("record", [&] { tracker_.RecordFaults(ticks, inbound, *state_); });
  ticks.Send(kNow + seconds(200));
  // With room for one tick, this send can finish only after the task took the first. Both carry
  // the same time, so it does not matter whether the second is taken before the events.
  ticks.Send(kNow + seconds(200));  // the first was taken
  // At the tick's time this event is 200 seconds old and is dropped; the next, started 100 seconds
  // later, is 100 seconds old and is written.
  inbound.Send(api::Event{.Start = 1'700'000'000, .UUID = "old"});
  inbound.Send(api::Event{.Start = 1'700'000'100, .UUID = "new"});
  // Both events may still be queued here; the task has to work through them before it ends.
  inbound.Close();
  recording.Join();
  EXPECT_FALSE(Exists("bm-mysql-metrics-old.fault"));
  EXPECT_TRUE(Exists("bm-mysql-metrics-new.fault"));
}

}  // namespace
}  // namespace afd::tracker
