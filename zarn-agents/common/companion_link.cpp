#include "zarn-agents/common/companion_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "robustly/robustly.h"
#include "zarn-agents/checkin/checkin.h"
#include "zarn-agents/common/current_error.h"
#include "zarn-agents/common/fatal.h"
#include "zarn-agents/signals/dyn_sample_text.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/base/own_dir.h"
#include "zarn-core/task/select.h"
#include "zarn-log/log.h"

namespace common {

namespace {

using namespace std::chrono_literals;

constexpr auto kRetryPause = 250ms;
constexpr uint64_t kWarnEvery = 240;  // one warning a minute while retrying
constexpr mode_t kDirMode = 0750;
constexpr mode_t kSocketMode = 0700;

std::string errnoText(int err) { return std::strerror(err); }

// prepareSocketDir makes `dir` the socket's directory in the safe form ConnectAgents describes
// and returns it opened, so that nothing below can be redirected elsewhere afterwards.
int prepareSocketDir(const std::string& dir) {
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::path(dir).parent_path();
  std::filesystem::create_directories(parent, ec);
  if (ec) Fatalln(1, "error creating run dir:", parent.string() + ": " + ec.message());
  if (mkdir(dir.c_str(), kDirMode) != 0 && errno != EEXIST) {
    Fatalln(1, "error creating run dir:", dir + ": " + errnoText(errno));
  }
  base::Result<int> fd = base::OpenOwnDirectory(dir);
  if (!fd) Fatalln(1, "error creating run dir:", fd.error().Message());
  struct stat st {};
  if (fstat(*fd, &st) != 0) Fatalln(1, "error creating run dir:", dir + ": " + errnoText(errno));
  if (st.st_uid == geteuid() && (st.st_mode & 07777) != kDirMode && fchmod(*fd, kDirMode) != 0) {
    Fatalln(1, "error creating run dir:", dir + ": " + errnoText(errno));
  }
  return *fd;
}

// listenOn sets up the listening side's socket at `path`.
int listenOn(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash);
  if (dir.empty() || dir == "." || dir.ends_with('/')) Fatalln(1, "invalid socket path", path);
  const std::string name = path.substr(slash + 1);
  const int dirFd = prepareSocketDir(dir);

  struct stat st {};
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      Fatalln(1, "not a socket, left in place:", path + (S_ISLNK(st.st_mode) ? " (a symlink)" : ""));
    }
    if (unlinkat(dirFd, name.c_str(), 0) != 0) Fatalln(1, "error removing old socket:", path + ": " + errnoText(errno));
  }
  // Bound through the opened directory, which cannot be swapped for a link any more.
  const std::string bound = fmt::format("/proc/self/fd/{}/{}", dirFd, name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (bound.size() >= sizeof addr.sun_path || name.empty()) Fatalln(1, "invalid socket path", path);
  bound.copy(addr.sun_path, sizeof addr.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) {
    Fatalln(1, "listen", path + ":", errnoText(errno));
  }
  if (fchmodat(dirFd, name.c_str(), kSocketMode, 0) != 0) Fatalln(1, "chmod", path + ":", errnoText(errno));
  close(dirFd);
  return fd;
}

base::Result<int> dial(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return base::Err("socket path too long: " + path);
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Err("socket: " + errnoText(errno));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno;
    close(fd);
    return base::Err(fmt::format("dial unix {}: {}", path, errnoText(err)));
  }
  return fd;
}

// Session is one connection and the communication functions running on it.
class Session {
 public:
  explicit Session(std::shared_ptr<Conn> conn, std::string name) : conn_(std::move(conn)), restart_(std::move(name)) {}

  // Start runs each function on its own task; `finished` is told of each that returns 1 and
  // `endLink` is called when one returns 2.
  void Start(const TaskStarter& start, std::vector<CommFunc> funcs, const std::function<void()>& finished,
             const std::function<void()>& endLink) {
    funcs_ = std::move(funcs);
    codes_.assign(funcs_.size(), kCommRestart);
    for (size_t i = 0; i < funcs_.size(); ++i) {
      tasks_.push_back(start(restart_.Name(), [this, i, finished, endLink] {
        const CommFuncExitcode code = funcs_[i](*conn_, restart_.Signal());
        codes_[i] = code;
        if (code == kCommFinished) {
          finished();
        } else {
          Stop();
          if (code == kCommEndLink) endLink();
        }
      }));
    }
  }

  // Stop closes the restart signal and the connection. Any task, any time.
  void Stop() {
    restart_.Close();
    conn_->Shut();
  }

  // Wait waits for every function to return, and gives those that may run again.
  std::vector<CommFunc> Wait() {
    for (task::Task& t : tasks_) t.Join();
    tasks_.clear();
    std::vector<CommFunc> again;
    for (size_t i = 0; i < funcs_.size(); ++i) {
      if (codes_[i] != kCommFinished) again.push_back(std::move(funcs_[i]));
    }
    return again;
  }

 private:
  const std::shared_ptr<Conn> conn_;
  MultiClose restart_;
  // Written before the tasks start; codes_[i] by task i alone, read after it is joined.
  std::vector<CommFunc> funcs_;
  std::vector<CommFuncExitcode> codes_;
  std::vector<task::Task> tasks_;
};

// Link runs one ConnectAgents.
class Link {
 public:
  Link(std::string path, checkin::Registry* checkins, std::string checkinName, bool active, TaskStarter start,
       std::vector<CommFunc> funcs)
      : path_(std::move(path)),
        checkins_(checkins),
        checkinName_(std::move(checkinName)),
        active_(active),
        start_(std::move(start)),
        funcs_(std::move(funcs)),
        remaining_(funcs_.size()) {}

  // Setup makes the listening socket; fatal on failure.
  void Setup() {
    if (active_) return;
    listener_ = listenOn(path_);
    struct stat st {};
    if (lstat(path_.c_str(), &st) == 0) socket_ = {st.st_dev, st.st_ino};
  }

  // Run accepts (or dials) connections one after the other until `exitRequest` closes or the
  // functions end the link, then closes `exitCompleted`. A watcher task wakes whatever Run and
  // the functions wait in when the link is to stop.
  void Run(const task::Notice& exitRequest, task::Notice& exitCompleted) {
    report(checkin::kStarted, "");
    task::Task watcher = robustly::Go("linkWatcher", robustly::OnFault::kExit, [&] { watch(exitRequest); });
    std::vector<CommFunc> funcs = funcs_;
    std::shared_ptr<Session> current;
    uint64_t failures = 0;
    while (!exiting_.Closed()) {
      std::shared_ptr<Conn> conn;
      if (!active_) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          failed("error accepting connection:", errnoText(errno), failures);
          continue;
        }
        conn = std::make_shared<Conn>(fd);
        if (current) {  // the new peer replaces the old one
          current->Stop();
          funcs = std::exchange(current, nullptr)->Wait();
        }
      } else {
        if (current) funcs = std::exchange(current, nullptr)->Wait();
        if (funcs.empty() || exiting_.Closed()) break;  // rather than dial once more
        base::Result<int> fd = dial(path_);
        if (!fd) {
          failed("error dialing connection:", fd.error().Message(), failures);
          continue;
        }
        conn = std::make_shared<Conn>(*fd);
      }
      if (funcs.empty() || exiting_.Closed()) break;
      failures = 0;
      report(checkin::kOK, "");
      current = std::make_shared<Session>(std::move(conn), checkinName_.empty() ? "companionLink" : checkinName_);
      {
        base::MutexLock lock(mu_);
        current_ = current;
      }
      current->Start(
          start_, funcs,
          [this] {
            if (remaining_.fetch_sub(1) == 1) endLink_.Close();
          },
          [this] { endLink_.Close(); });
      if (exiting_.Closed()) current->Stop();  // the watcher may have looked before current_ was set
    }
    endLink_.Close();
    if (current) {
      current->Stop();
      (void)current->Wait();
    }
    watcher.Join();
    if (listener_ >= 0) {
      close(listener_);
      // The socket goes with the link, unless something else has taken its place since.
      struct stat st {};
      if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && socket_ == std::pair(st.st_dev, st.st_ino)) {
        unlink(path_.c_str());
      }
    }
    report(checkin::kExited, "");
    exitCompleted.Close();
  }

 private:
  // watch waits for the exit request or the link's own end, then wakes everything that waits.
  void watch(const task::Notice& exitRequest) {
    task::Select(task::OnNotice(exitRequest), task::OnNotice(endLink_));
    exiting_.Close();
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);  // wakes accept
    base::MutexLock lock(mu_);
    if (current_) current_->Stop();
  }

  void failed(std::string_view what, const std::string& error, uint64_t& failures) {
    if (exiting_.Closed()) return;
    report(checkin::kError, error);
    if (failures++ % kWarnEvery == 0) logging::Warnln(what, error);
    task::Select(task::OnNotice(exiting_), task::Until(task::RealClock(), task::RealClock().SteadyNow() + kRetryPause));
  }

  void report(std::string_view status, std::string_view event) {
    if (checkins_ != nullptr) checkins_->Update(checkinName_, status, event);
  }

  // Constant after construction (listener_ after Setup).
  const std::string path_;
  checkin::Registry* const checkins_;
  const std::string checkinName_;
  const bool active_;
  const TaskStarter start_;
  const std::vector<CommFunc> funcs_;
  int listener_ = -1;
  std::pair<dev_t, ino_t> socket_{};  // the listening socket's file

  std::atomic<size_t> remaining_;  // functions that have not returned 1
  task::Notice endLink_;           // a function ended the link, or none is left
  task::Notice exiting_;           // closed by the watcher once the link is to stop

  base::Mutex mu_;
  std::shared_ptr<Session> current_ GUARDED_BY(mu_);  // the latest session, for the watcher to stop
};

}  // namespace

std::string SocketPath(std::string_view runDir, std::string_view program, uint64_t hostId) {
  return fmt::format("{}/{}_{}/ipc", runDir, program, hostId);
}

LinkSignals ConnectAgents(std::string path, checkin::Registry* checkins, std::string checkinName, bool active,
                          TaskStarter start, std::vector<CommFunc> funcs) {
  LinkSignals out{.exitRequest = std::make_shared<task::Notice>(), .exitCompleted = std::make_shared<task::Notice>()};
  if (funcs.empty()) {
    out.exitCompleted->Close();
    return out;
  }
  if (!start) {
    start = [](std::string name, std::function<void()> body) {
      return robustly::Go(std::move(name), robustly::OnFault::kRestart, std::move(body));
    };
  }
  auto link =
      std::make_shared<Link>(std::move(path), checkins, std::move(checkinName), active, start, std::move(funcs));
  link->Setup();
  out.task.emplace(start("connectAgents", [link, request = out.exitRequest, completed = out.exitCompleted] {
    link->Run(*request, *completed);
  }));
  return out;
}

LinkSignals ConnectToSniffer(std::string_view runDir, std::string_view program, uint64_t hostId,
                             checkin::Registry& checkins, std::vector<CommFunc> funcs) {
  return ConnectAgents(SocketPath(runDir, program, hostId), &checkins, "connectToSniffer", false, nullptr,
                       std::move(funcs));
}

template <class R>
CommFunc SenderFunc(task::Chan<R>& queue) {
  // A record taken from the queue but not written, because the connection ended first, goes
  // first on the next connection. The link runs one connection's functions at a time and joins
  // them before the next start, so `pending` is never used by two tasks at once.
  auto pending = std::make_shared<std::optional<R>>();
  return [&queue, pending](Conn& conn, const task::Notice& restart) {
    RecordWriter<R> out(conn);
    for (;;) {
      if (!pending->has_value()) {
        auto r = task::Select(task::OnRecv(queue), task::OnNotice(restart));
        if (r.index == 1) return kCommRestart;
        if (r.closed) return kCommEndLink;
        pending->emplace(std::move(r.template Received<0>()));
      }
      if (restart.Closed()) return kCommRestart;
      if (base::Status s = out.Write(**pending); !s) {
        logging::Warnln("error encoding attr:", s.error().Message());
        return kCommRestart;
      }
      pending->reset();
    }
  };
}

template CommFunc SenderFunc<MetricAgentData>(task::Chan<MetricAgentData>&);
template CommFunc SenderFunc<api::QuerySample>(task::Chan<api::QuerySample>&);

CommFunc GetMetricAgentDataSenderFunc(task::Chan<MetricAgentData>& queue) { return SenderFunc(queue); }

namespace {

size_t jsonBytes(const nlohmann::json& j) {
  size_t n = sizeof(nlohmann::json);
  if (j.is_string()) {
    n += j.get_ref<const std::string&>().capacity();
  } else if (j.is_array()) {
    for (const nlohmann::json& e : j) n += jsonBytes(e);
  } else if (j.is_object()) {
    for (const auto& [key, value] : j.items()) n += 64 + key.capacity() + jsonBytes(value);  // a tree node
  }
  return n;
}

}  // namespace

size_t SampleBytes(const api::QuerySample& s) {
  size_t n = sizeof s + s.Text.capacity() + s.Database.capacity() + s.User.capacity() + s.Origin.capacity() +
             s.ApplicationName.capacity() + s.SampleError.capacity() + s.ConnectionId.capacity() +
             s.TextEmptyReason.capacity() + jsonBytes(s.Plan);
  if (s.FailedRules) {
    for (const api::RuleResult& r : *s.FailedRules) n += sizeof r + r.Id.capacity() + r.Message.capacity();
  }
  if (s.ExplainError) n += s.ExplainError->CodeStr.capacity() + s.ExplainError->Message.capacity();
  for (const auto& [key, value] : s.Internal) n += 64 + key.capacity() + value.capacity();
  return n;
}

void CollectQuerySamples(Conn& conn, const SampleCollection& how) {
  constexpr std::string_view kName = "collectQuerySamples";
  how.checkins.Update(kName, checkin::kStarted, "");
  RecordReader<api::QuerySample> in(conn);
  uint64_t dropped = 0;
  bool tooLargeWarned = false;
  for (;;) {
    base::Result<api::QuerySample> sample = in.Read();
    if (!sample) {
      how.checkins.Update(kName, checkin::kError, sample.error().Message());
      if (how.readErrors) {
        how.readErrors->Update(std::unexpected(sample.error()));
      } else {
        logging::Warnln("error reading sample:", sample.error().Message());
      }
      break;
    }
    if (how.maxTextLength > 0 && sample->Text.size() > how.maxTextLength) {
      sample->Text.resize(how.maxTextLength);
      sample->Text.shrink_to_fit();  // the long one's memory goes back
      sample->Truncated = true;
    }
    if (const size_t bytes = SampleBytes(*sample) - sample->Text.capacity(); bytes > kMaxSampleBytes) {
      if (!std::exchange(tooLargeWarned, true)) {
        logging::Warnf("collectQuerySamples: dropping samples that hold more than {} bytes besides the text ({})",
                       kMaxSampleBytes, bytes);
      }
      continue;
    }
    if (how.disableSampling && !signals::RuntimeSampleText()) continue;
    if (how.transform) how.transform(*sample);
    if (how.blocking) {
      if (!how.queue.Send(std::move(*sample))) break;
    } else if (how.queue.TrySend(std::move(*sample))) {
      how.checkins.Update(kName, checkin::kOK, "");
      if (dropped > 0) {
        logging::Println("collectQuerySamples: queued sample successfully after discarding", dropped);
        dropped = 0;
      }
    } else {
      how.checkins.Update(kName, checkin::kError, "");
      if (dropped++ == 0) logging::Warn("collectQuerySamples: cannot queue sample");
    }
  }
  how.checkins.Update(kName, checkin::kExited, "");
}

}  // namespace common
