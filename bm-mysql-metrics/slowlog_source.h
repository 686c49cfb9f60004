// The slow-log query source as the start-up starts it: the server's slow-log set-up checked
// and reported, the lines of the log from their source, and the monitor that makes query
// metrics and samples of them.
#pragma once

#include "bm-mysql-metrics/agent.h"

namespace mysqlagent {

// StartSlowLogSource starts the slow-log tasks once connected. A set-up the log cannot serve
// is reported (event, check-in, features) and starts nothing; a log file that cannot be found
// is fatal.
void StartSlowLogSource(Agent& a);

}  // namespace mysqlagent
