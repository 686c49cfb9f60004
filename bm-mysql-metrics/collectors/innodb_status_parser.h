// The parser of the InnoDB engine-status text (the third column of SHOW ENGINE INNODB STATUS):
// it cuts the text into its sections, turns six of them into "mysql.innodb." metric keys and
// values, and reports what the latest deadlock and foreign-key error sections hold.
//
//   collectors::DeadlockMemory memory;   // kept by the task's owner: which deadlock was seen last
//   collectors::InnodbStatus status;
//   base::Status parsed = collectors::ParseInnodbStatus(normaliser, text, first, memory, &idle, status);
//   for (const auto& [key, value] : status.metrics) sample.Add("mysql.innodb." + key, ...);
//   if (status.deadlock) events.Send(...);
//
// The parser reads only within `text`, whatever its bytes: a text cut short by the server, laid
// out by another server version or holding binary statement bytes gives an error or fewer
// metrics, never more than the sections name. It reads the layouts of MySQL 5.6 to 8.4, Percona
// Server and MariaDB 10.x to 11.x (tests/servers holds one text of each). It is kept free of the server and the queues
// so that the fuzzer can build it with few sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bm-mysql-metrics/collectors/idle_connections.h"
#include "zarn-core/digest/digest.h"
#include "zarn-core/base/result.h"

namespace mysqlagent::collectors {

// The parse errors' texts: a text that ends before its trailer, and a text whose header is not
// understood.
inline constexpr std::string_view kInnodbStatusEnded = "EOF";
inline constexpr std::string_view kInnodbStatusUnparsable = "could not parse SHOW ENGINE INNODB STATUS";

// The longest text the servers write (their output buffer of 1 MiB, less its terminating zero):
// a text of that length without its trailer was cut there by the server.
inline constexpr size_t kInnodbStatusOutputLimit = 1048575;

// DeadlockNews is what a deadlock not seen before says: the event's message and, when the
// killed query is known, its query ID and metric name.
struct DeadlockNews {
  std::string message;
  uint64_t digest = 0;
  std::string metric{};
  friend bool operator==(const DeadlockNews&, const DeadlockNews&) = default;
};

// InnodbStatus is the result of one parse. Plain value.
struct InnodbStatus {
  std::map<std::string, double, std::less<>> metrics;  // key (after "mysql.innodb.") to value
  // The first LATEST FOREIGN KEY ERROR section: its body lines joined by line feeds, the error's
  // short message, the offending statement's text and whether the error is news without one.
  std::string fkText;
  std::string fkShort;
  std::string fkStatement;
  bool fkReportWithoutStatement = false;
  std::optional<DeadlockNews> deadlock;  // a deadlock section not seen before, analysed
  // The digests of the deadlocked statements (query ID, digest text), for the digest queue.
  std::vector<std::pair<uint64_t, std::string>> digests;
};

// DeadlockMemory is the hash of the last deadlock section seen, kept between parses. Plain
// value; owned by the one task that parses.
struct DeadlockMemory {
  uint64_t lastHash = 0;
};

// ParseInnodbStatus parses `text` into `out`, digesting statements with `normaliser`. `first` marks the first reading:
// a deadlock then is remembered, not news. `idle` (may be null) tells idle client connections apart. A section whose
// layout is not understood is logged and costs its own gauges (or its deadlock event) only; a text the server cut at
// kInnodbStatusOutputLimit gives the gauges of its complete sections, with a debug line. The error's text is
// kInnodbStatusEnded for a text that ends before its trailer otherwise, kInnodbStatusUnparsable for one whose header is
// not understood.
base::Status ParseInnodbStatus(const digest::Settings& normaliser, std::string_view text, bool first,
                               DeadlockMemory& memory, const IdleConnections* idle, InnodbStatus& out);

}  // namespace mysqlagent::collectors
