/*
 * Exchanges faults between agents through files in a shared directory. One task takes events from
 * the inbound channel and writes each recent one as a JSON file; the other lists the directory at
 * every tick and sends the faults found in other agents' files to the outbound channel. Start
 * gives each task its own tick subscriber, and the end of either task ends the other. Files are
 * written under a temporary name and then renamed, so the listing side meets complete ones.
 * faultsSeen_ keeps a file from being forwarded twice and decides when it is deleted.
 */
#include "zarn-agents/afd/tracker/tracker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "robustly/robustly.h"
#include "zarn-api-client/records_codec.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/base/json_limits.h"
#include "zarn-core/task/select.h"
#include "zarn-log/log.h"

namespace afd::tracker {
namespace {

namespace fs = std::filesystem;

base::Error errnoError(std::string_view what, const std::string& path) {
  // errno is saved first, because the formatting calls may change it.
  const int e = errno;
  return base::Error(fmt::format("{} {}: {}", what, path, std::strerror(e)), e);
}

// fd closes a descriptor on every way out.
struct Fd {
  // A negative value means there is nothing to close; writeFaultFile sets it before closing the
  // descriptor itself.
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A write may take only part of the data, so the loop drops what was written and goes on; an
// interrupted call is repeated.
base::Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(errnoError("write", path));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string hex(uint64_t v) { return fmt::format("{:#x}", v); }

// eventLiteral is the event in literal notation, the debug form of a fault.
std::string eventLiteral(const api::Event& e) {
  using base::Quote;
  return fmt::format(
      "api.Event{{Start:{}, UUID:{}, Host:{}, Type:{}, Category:{}, Group:{}, Metric:{}, Duration:{}, Level:{}, "
      "Score:{}, Digest:{}, Message:{}, Meta:{}, Action:{}, Alert:{}, Internal:{}, Resolved:{}}}",
      hex(e.Start), Quote(e.UUID), hex(e.Host), Quote(e.Type), Quote(e.Category), Quote(e.Group), Quote(e.Metric),
      base::FormatFloatV(e.Duration), Quote(e.Level), base::FormatFloatV(e.Score), hex(e.Digest), Quote(e.Message),
      Quote(e.Meta), Quote(e.Action), hex(e.Alert), e.Internal, e.Resolved);
}

TimePoint startOf(const api::Event& e) { return TimePoint(std::chrono::seconds(e.Start)); }

TimePoint modified(const struct stat& st) {
  // The nanoseconds are kept as far as task::Duration can hold them, so the age check in Detect
  // isn't limited to whole seconds.
  return TimePoint(std::chrono::duration_cast<task::Duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

// Failures of the content carry the class kInvalid, by which Detect words its warning. The size,
// nesting and value limits bound the work one file can cause.
base::Result<api::Event> ReadFaultFile(const std::string& path) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // of a FIFO without a writer from hanging before the file type is checked.
  Fd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) return base::Err(errnoError("open", path));
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that is read even if
  // the path is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0) return base::Err(errnoError("stat", path));
  if (!S_ISREG(st.st_mode)) return base::Err(fmt::format("{} is not a regular file", path));
  if (static_cast<uint64_t>(st.st_size) > kMaxFaultFileSize) {
    return base::Err(fmt::format("{} is larger than {} bytes", path, kMaxFaultFileSize));
  }
  // One byte more than the limit tells a file that grew since fstat.
  std::string text(kMaxFaultFileSize + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(f.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err(errnoError("read", path));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxFaultFileSize) return base::Err(fmt::format("{} is larger than {} bytes", path, kMaxFaultFileSize));
  text.resize(got);

  const auto invalid = [](std::string message) {
    return base::Err(base::Error(std::move(message)).WithClass(base::ErrorClass::kInvalid));
  };
  // This comes before the parse, so an oversized structure is refused before a document is built
  // from it.
  if (!base::JsonWithinLimits(text, {.depth = 8, .values = 1000}))
    return invalid("too deeply nested or too many values");
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return invalid(e.what());
  }
  if (!doc.is_object()) return invalid("not a JSON object");
  base::Result<api::Event> event = api::Decode<api::Event>(doc);
  if (!event) return invalid(event.error().Message());
  return event;
}

void Tracker::Start(std::unique_ptr<polytick::Subscriber> first, std::unique_ptr<polytick::Subscriber> second,
                    task::Chan<api::Event>& inbound, task::Chan<api::Event>& outbound, checkin::Registry& checkins) {
  // The tasks hold references to the subscribers, which therefore live in the members and remain
  // there when a task is restarted. The channels and the registry are captured by reference too
  // and must outlive both tasks.
  first_ = std::move(first);
  second_ = std::move(second);
  polytick::Subscriber& one = *first_;
  polytick::Subscriber& two = *second_;
  recording_.emplace(robustly::Go("tracker.recordFaults", robustly::OnFault::kRestart, [this, &one, &two, &inbound, &checkins] {
    std::shared_ptr<checkin::State> state =
        checkins.StartWithTimeout("tracker.recordFaults", checkin::Duration::zero());
    RecordFaults(one.C(), inbound, *state);
    // Ending the other task's ticks makes it leave its loop as well, so neither half runs on
    // alone.
    two.Nuke();
    one.Unsubscribe();
    state->Exit();
  }));
  detecting_.emplace(robustly::Go("tracker.detectFaults", robustly::OnFault::kRestart, [this, &one, &two, &outbound, &checkins] {
    std::shared_ptr<checkin::State> state =
        checkins.StartWithTimeout("tracker.detectFaults", checkin::Duration::zero());
    DetectFaults(two.C(), outbound, *state);
    one.Nuke();
    two.Unsubscribe();
    state->Exit();
  }));
}

void Tracker::Stop() {
  // Both tick sources are ended before either Join, since a task still waiting for ticks would
  // block it. Without a Start there is nothing to end and the call does nothing.
  if (first_) first_->Nuke();
  if (second_) second_->Nuke();
  if (recording_) recording_->Join();
  if (detecting_) detecting_->Join();
  recording_.reset();
  detecting_.reset();
}

void Tracker::RecordFaults(task::Chan<TimePoint>& ticks, task::Chan<api::Event>& inbound, checkin::State& state) {
  // Time comes only from the ticks. Until the first one, now is the epoch, so no event counts as
  // too old and it is written.
  TimePoint now{};
  for (;;) {
    auto r = task::Select(task::OnRecv(ticks), task::OnRecv(inbound));
    // Either channel closing ends the loop, not just the ticks.
    if (r.closed) return;
    if (r.index == 0) {
      now = r.Received<0>();
      state.Ok();
    } else {
      Record(r.Received<1>(), now);
    }
  }
}

void Tracker::Record(const api::Event& event, TimePoint now) const {
  // An event exactly as old as the interlude still passes: with 60 s and now at 1000, a start of
  // 940 is recorded and 939 is ignored.
  if (startOf(event) + s_.interlude < now) {
    logging::Debugf("fault is too old, ignoring: {}", eventLiteral(event));
    return;
  }
  logging::Debugf("fault is recent ({} now:{}): {}", event.Start,
                  std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count(),
                  eventLiteral(event));
  // A failed write is only logged; the event isn't tried again.
  if (base::Status s = writeFaultFile(event); !s) logging::Warnln(s.error().Message());
}

base::Status Tracker::writeFaultFile(const api::Event& event) const {
  // The UUID becomes part of a file name, so separators and ".." are refused to keep the path
  // inside notifyDir.
  if (event.UUID.empty() || event.UUID.find('/') != std::string::npos || event.UUID.find("..") != std::string::npos) {
    return base::Err(fmt::format("fault event {} has no usable identifier", base::Quote(event.UUID)));
  }
  std::string name = s_.faultFileName;
  // Only the first "%s" is replaced: "x-%s.fault" with UUID "ab" gives "x-ab.fault". A name
  // without it is used as it is, so each new fault replaces the file before.
  if (size_t at = name.find("%s"); at != std::string::npos) name.replace(at, 2, event.UUID);
  const std::string path = (fs::path(s_.notifyDir) / name).string();
  // The suffix also hides the unfinished file from Detect, which looks only at names ending in
  // ".fault".
  const std::string tmp = path + ".tmp";
  // A leftover (or a planted link) is removed, not written through.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return base::Err(errnoError("remove", tmp));
  // O_EXCL makes the open fail if the name has appeared again since the unlink.
  Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640)};
  if (f.fd < 0) return base::Err(errnoError("create", tmp));
  // The mode given to open is reduced by the umask, so it is set again explicitly.
  if (::fchmod(f.fd, 0640) != 0) return base::Err(errnoError("chmod", tmp));
  // With the replace handler, invalid UTF-8 in the event is substituted instead of making dump
  // throw.
  const std::string line = nlohmann::json(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  if (base::Status s = writeAll(f.fd, line, tmp); !s) {
    ::unlink(tmp.c_str());
    return s;
  }
  const int fd = f.fd;
  // Fd gives up the descriptor first, so it isn't closed a second time. The close is made here
  // because its result may still report a failed write.
  f.fd = -1;
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return base::Err(errnoError("close", tmp));
  }
  // Within one directory the rename replaces the target in one step, so a reader finds the old
  // file or the whole new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The error is built before the unlink, which could change errno.
    base::Error e = errnoError("rename", tmp);
    ::unlink(tmp.c_str());
    return base::Err(e);
  }
  return {};
}

void Tracker::DetectFaults(task::Chan<TimePoint>& ticks, task::Chan<api::Event>& outbound, checkin::State& state) {
  while (std::optional<TimePoint> now = ticks.Recv()) Detect(*now, outbound, state);
}

// How many acknowledged faults one pass names; the rest are counted.
constexpr size_t kAcknowledgedLogged = 5;

// One pass over the directory. A name met for the first time is read and forwarded if recent; a
// known one is only checked for deletion.
void Tracker::Detect(TimePoint now, task::Chan<api::Event>& outbound, checkin::State& state) {
  std::error_code ec;
  fs::directory_iterator it(s_.notifyDir, ec);
  std::unordered_set<std::string> listed;
  size_t acknowledged = 0;  // this pass: a few are named, the rest counted
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Names containing this agent's own name are skipped, so it neither reads back nor deletes the
    // faults it wrote itself.
    if (!name.ends_with(".fault") || name.find(s_.agentName) != std::string::npos) continue;
    listed.insert(name);
    const std::string path = it->path().string();
    auto seen = faultsSeen_.find(name);
    if (seen == faultsSeen_.end()) {
      // Marked before it is read, so a file that can't be read or decoded is warned about once and
      // not at every tick.
      faultsSeen_.emplace(name, now);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        logging::Warnln(errnoError("stat", path).Message());
        continue;
      }
      // An old file, such as one left from before a start, isn't forwarded but stays seen and is
      // deleted after kKeepSeenFiles like the others.
      if (modified(st) < now - s_.interlude) continue;
      base::Result<api::Event> event = ReadFaultFile(path);
      if (!event && event.error().Is(base::ErrorClass::kInvalid)) {
        logging::Warnf("Couldn't unmarshall JSON for fault file {}: {}", name, event.error().Message());
      } else if (!event) {
        logging::Warnln(event.error().Message());
      } else if (outbound.TrySend(std::move(*event))) {
        if (acknowledged++ < kAcknowledgedLogged) logging::Println("acknowledged fault", name);
      } else {
        logging::Debug("couldn't send fault notification to channel");
        // The retries end once the file has grown older than the interlude.
        faultsSeen_.erase(name);  // tried again at the next tick
      }
    } else if (now - seen->second > kKeepSeenFiles) {
      // What cannot be removed (a directory) stays seen, so it is not read and warned about again.
      if (::unlink(path.c_str()) == 0 || errno == ENOENT) {
        faultsSeen_.erase(seen);
      } else {
        logging::Debugln(errnoError("remove", path).Message());
      }
    }
  }
  // With 8 acknowledged faults, five are named above and this line counts the other 3.
  if (acknowledged > kAcknowledgedLogged) {
    logging::Printf("acknowledged {} more faults", acknowledged - kAcknowledgedLogged);
  }
  // Returning here also skips the clean-up below: after a broken listing, listed is incomplete,
  // and files dropped from faultsSeen_ would be forwarded again.
  if (ec) {
    listErrors_.Update(base::Err(ec.message(), ec.value()));
    state.Error(listErrors_.prefix + ec.message());
    return;
  }
  listErrors_.Update(base::Status());
  state.Ok();
  // Files that went away (another agent deleted them) are forgotten.
  std::erase_if(faultsSeen_, [&](const auto& entry) { return !listed.contains(entry.first); });
}

}  // namespace afd::tracker
