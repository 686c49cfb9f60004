// Tasks are threads. Go starts one under a name (shown by ps/top/gdb, kept for diagnostics);
// Group starts several and waits until all have finished, with a deadline if wanted.
//
//   task::Group senders;
//   senders.Go("sendEvents", [&] { while (auto e = events.Recv()) Post(*e); });
//   ...
//   events.Close();
//   if (!senders.WaitUntil(clock, clock.Now() + std::chrono::milliseconds(5500))) ...;  // late
//
// An exception escaping a task body ends the process (std::terminate). A body that must survive
// its faults is wrapped by the robust guard before it is handed to Go.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "zarn-core/base/mutex.h"
#include "zarn-core/task/clock.h"
#include "zarn-core/task/notice.h"

namespace task {

// Task is a running task: its name and its thread. Destroying or Join-ing it waits for the body
// to return. Move-only; thread-compatible (one owner).
class Task {
 public:
  Task(std::string name, std::jthread thread) : name_(std::move(name)), thread_(std::move(thread)) {}

  const std::string& Name() const { return name_; }

  // Join waits for the body to return. REQUIRES: not joined before.
  void Join() { thread_.join(); }

  // Abandon lets the body run on with no one to wait for it, for a task that ends the process
  // itself or that the process may end without; every caller says which. REQUIRES: not joined.
  void Abandon() && { thread_.detach(); }

 private:
  std::string name_;
  std::jthread thread_;
};

// Go starts `body` on a new thread named `name` (cut to the 15 bytes a Linux thread name holds).
Task Go(std::string name, std::function<void()> body);

// Group starts tasks and tells when all of them have returned. Thread-safe: any task may start
// tasks in the group and wait for it. Destroying a Group waits for its tasks.
class Group {
 public:
  Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Go starts `body` as a task of this group (see task::Go).
  void Go(std::string name, std::function<void()> body);

  // Running is the number of the group's tasks whose body has not yet returned.
  size_t Running() const;

  // Wait blocks until no task of the group is running.
  void Wait() const;

  // WaitUntil is Wait with a deadline on `clock`: true when every task returned before it.
  bool WaitUntil(Clock& clock, TimePoint deadline) const;

 private:
  void done();

  // idle returns the notice that closes when the running count next reaches 0.
  std::shared_ptr<const Notice> idle() const;

  // State below is protected by mu_.
  mutable base::Mutex mu_;
  size_t running_ GUARDED_BY(mu_) = 0;
  // Closed while running_ is 0; replaced by an open one when a task starts in an idle group.
  std::shared_ptr<Notice> idle_ GUARDED_BY(mu_);
  // Last member: destroyed first, so the tasks are joined while the state they touch lives.
  std::vector<Task> tasks_ GUARDED_BY(mu_);
};

}  // namespace task
