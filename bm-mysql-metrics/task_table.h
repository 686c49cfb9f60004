// The agent's long-running tasks as data: each row names a task, says at which point of the
// start-up it starts and whether it runs with these options and this server, and how it starts.
// Adding a collector is writing it in its package and adding its row here.
//
//   StartTasks(agent, Stage::kNoDatabase);   // after the features are registered
//   ... connect, learn the server ...
//   StartTasks(agent, Stage::kConnected);
#pragma once

#include <span>
#include <string_view>

#include "bm-mysql-metrics/agent.h"

namespace mysqlagent {

// Stage: the point of the start-up at which a row's task starts.
enum class Stage {
  kNoDatabase,  // once the features are registered; the task needs no database
  kConnected,   // once connected and the server is known: Agent::context and sources are set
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

// StartTasks starts, in table order, the rows of `stage` that run.
void StartTasks(Agent& a, Stage stage);

}  // namespace mysqlagent
