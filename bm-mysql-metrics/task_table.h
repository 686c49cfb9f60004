// Every long-running task of the agent as data: each row names a task, says at which point of
// the start-up it starts and whether it runs with these options and this server, and how it
// starts. The start-up is a sequence of steps that walks the table once per stage; adding a
// task is writing it in its package and adding its row here.
//
//   StartTasks(agent, Stage::kNoDatabase);   // after the features are registered
//   ... connect, learn the server ...
//   StartTasks(agent, Stage::kConnected);
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "bm-mysql-metrics/agent.h"

namespace mysqlagent {

// Stage: the point of the start-up at which a row's task starts, in start-up order.
enum class Stage {
  kProcess,      // first of all, before the options are read
  kSignals,      // once the log and the process lock are in place
  kCheckins,     // once the check-in registry is set up
  kTicking,      // once the ticker oneSec exists
  kFeatures,     // once the first two features are registered
  kNoDatabase,   // once every feature is registered; the task needs no database
  kConnected,    // once connected, the schemas checked and Agent::sources made
  kQuerySource,  // once performance_schema was checked: Agent::psAvailable and context are set
  kInspected,    // once the server's users were checked: the collectors and their companions
};

struct TaskRow {
  std::string_view name;  // the task's name: its guard's, its tick subscription's, its check-in's
  Stage stage;
  // runs tells whether the task runs with these options and this server; null: always.
  bool (*runs)(Agent& a) = nullptr;
  // start starts the task in the background, adding it to Agent::tasks.
  void (*start)(Agent& a, std::string_view name) = nullptr;
  // skipped is called instead of start when runs says no; null: nothing to say.
  void (*skipped)(Agent& a) = nullptr;
};

// TaskTable is every row in start order.
std::span<const TaskRow> TaskTable();

// WalkTasks goes through the rows of `stage` in table order: it hands each row that runs to
// `start`, and calls the `skipped` of each that does not.
void WalkTasks(Agent& a, Stage stage, const std::function<void(const TaskRow&)>& start);

// StartTasks starts, in table order, the rows of `stage` that run.
void StartTasks(Agent& a, Stage stage);

}  // namespace mysqlagent
