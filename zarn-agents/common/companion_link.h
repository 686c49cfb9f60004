// The companion link: the local stream socket over which this agent and the companion agent on
// the same host exchange records. Either side may listen or dial; each accepted (or dialled)
// connection runs every communication function in a task of its own, and a new connection
// replaces the one before it.
//
//   task::Chan<MetricAgentData> serverInfo(512);
//   task::Chan<api::QuerySample> samples(256);
//   LinkSignals link = ConnectToSniffer(runDir, "bm-mysql-metrics", hostId, checkins,
//       {GetMetricAgentDataSenderFunc(serverInfo), [&](Conn& c, const task::Notice&) {
//          CollectQuerySamples(c, {.queue = samples, .checkins = checkins});
//          return kCommRestart;
//        }});
//   ...
//   link.exitRequest->Close();   // at shutdown
//   link.exitCompleted->Wait();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-agents/common/metric_agent_data.h"
#include "zarn-agents/common/record_stream.h"
#include "zarn-api-client/records_queries.h"
#include "zarn-core/task/chan.h"
#include "zarn-core/task/notice.h"
#include "zarn-core/task/task.h"

namespace common {

// CommFuncExitcode: what a communication function asks of the link when it returns.
enum CommFuncExitcode : int {
  kCommRestart = 0,   // close the connection and start over on the next one
  kCommFinished = 1,  // this function is done and must not run again
  kCommEndLink = 2,   // close the connection and end the whole link
};

// MultiClose is a named signal that several parties may close; only the first close counts.
// Thread-safe.
class MultiClose {
 public:
  explicit MultiClose(std::string name) : name_(std::move(name)) {}
  MultiClose(const MultiClose&) = delete;
  MultiClose& operator=(const MultiClose&) = delete;

  // Close closes the signal; true for the call that did.
  bool Close() {
    if (closes_.fetch_add(1) != 0) return false;
    notice_.Close();
    return true;
  }
  const task::Notice& Signal() const { return notice_; }
  const std::string& Name() const { return name_; }

 private:
  const std::string name_;
  std::atomic<uint64_t> closes_ = 0;
  task::Notice notice_;
};

// CommFunc exchanges records over one connection until it fails, `restart` closes (a sibling
// ended or the link is shutting), or it is done. Called on a task of its own.
using CommFunc = std::function<CommFuncExitcode(Conn& conn, const task::Notice& restart)>;

// TaskStarter starts a named task; the link's default starts it under the robust guard.
using TaskStarter = std::function<task::Task(std::string name, std::function<void()> body)>;

// LinkSignals: closing exitRequest asks the link to stop; the link closes exitCompleted once
// its connection is closed and every communication function has returned. Move-only.
struct LinkSignals {
  std::shared_ptr<task::Notice> exitRequest;
  std::shared_ptr<task::Notice> exitCompleted;
  // The link's task; none without functions. Destroying it waits for the link to end, so its
  // owner keeps it until exitCompleted has closed.
  std::optional<task::Task> task = std::nullopt;
};

// SocketPath is "<runDir>/<program>_<hostId>/ipc".
std::string SocketPath(std::string_view runDir, std::string_view program, uint64_t hostId);

// ConnectAgents starts the link on the socket `path`: listening (passive) or dialling (active),
// the check-in `checkinName` of `checkins` (null for none) reporting it, its tasks started by
// `start` (null: robust), running `funcs` on each connection. Without functions it does nothing and
// exitCompleted is closed at once.
//
// The listening side sets the socket up before it returns and ends the process through the
// fatal path when it cannot: the socket's directory is created 0750 when missing (its parents
// 0755), must be a real directory, not a symbolic link, owned by this user or root, and is
// narrowed to 0750 when this user owns it; a file already at `path` is removed only when it is
// a socket; the socket itself is 0700.
LinkSignals ConnectAgents(std::string path, checkin::Registry* checkins, std::string checkinName, bool active,
                          TaskStarter start, std::vector<CommFunc> funcs);

// ConnectToSniffer listens on SocketPath(runDir, program, hostId) under the check-in
// "connectToSniffer" of `checkins`, which outlives the link.
LinkSignals ConnectToSniffer(std::string_view runDir, std::string_view program, uint64_t hostId,
                             checkin::Registry& checkins, std::vector<CommFunc> funcs);

// SenderFunc writes the records of `queue` until `restart` closes (kCommRestart), the queue
// closes (kCommEndLink) or a write fails (warned, kCommRestart). A record the connection ended
// under is kept for the next one. `queue` outlives the link.
template <class R>
CommFunc SenderFunc(task::Chan<R>& queue);

// GetMetricAgentDataSenderFunc sends the records of `queue` to the companion.
CommFunc GetMetricAgentDataSenderFunc(task::Chan<MetricAgentData>& queue);

// kMaxSampleBytes bounds what a sample from the companion may hold in memory besides its text
// (names, plan, rules), so that a queue of them is bounded in bytes by its capacity: 256
// samples cost at most 16 MiB and their texts.
inline constexpr size_t kMaxSampleBytes = 64 << 10;

// SampleBytes is about what `sample` holds in memory.
size_t SampleBytes(const api::QuerySample& sample);

// SampleCollection says where CollectQuerySamples puts the samples it reads.
struct SampleCollection {
  task::Chan<api::QuerySample>& queue;
  checkin::Registry& checkins;  // where "collectQuerySamples" reports
  // The longest text the agent sends: longer ones are cut (and marked truncated) as they are
  // read, so a queued sample never holds more. 0: no cut.
  size_t maxTextLength = 0;
  bool blocking = false;                                  // wait while the queue is full, rather than drop and count
  std::function<void(api::QuerySample&)> transform = {};  // applied to each sample; may be empty
  // disable-sampling: samples are dropped unless sample text is switched on at run time.
  bool disableSampling = false;
  // Where stream errors are reported, so that one kept across connections summarises a
  // companion that comes back with the same bad stream; none: each is warned.
  CurrentError* readErrors = nullptr;
};

// CollectQuerySamples reads query samples from `conn` until the stream fails or ends, and queues
// them, reporting under the check-in "collectQuerySamples". A sample that holds more than
// kMaxSampleBytes besides its text is dropped. Stream errors are logged through one repeated-
// error reporter for every connection: a companion that reconnects with the same bad stream is
// summarised, not logged each time.
void CollectQuerySamples(Conn& conn, const SampleCollection& how);

}  // namespace common
