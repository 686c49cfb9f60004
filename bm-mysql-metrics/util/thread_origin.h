// The thread-origin cache: which user and client address a server thread belongs to, as the
// process-list collector last saw it. Statement samples read from the performance schema carry
// only a thread id; their readers look the origin up here. Entries expire 3 seconds after they
// were written, so a reused thread id does not keep an old client for long.
//
//   util::SetThreadUserOrigin("4711", "app", "10.0.0.7:51234");    // the process list, per row
//   if (auto origin = util::GetThreadUserOrigin("4711")) ...;       // a sample reader
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mysqlagent::util {

struct ThreadOrigin {
  std::string user;
  std::string host;  // the client address as the server shows it
  friend bool operator==(const ThreadOrigin&, const ThreadOrigin&) = default;
};

// SetThreadUserOrigin records the origin of the thread with the decimal id `threadId`.
// Thread-safe, like GetThreadUserOrigin.
void SetThreadUserOrigin(std::string_view threadId, std::string user, std::string host);

// GetThreadUserOrigin is the origin recorded for `threadId` within the last 3 seconds.
std::optional<ThreadOrigin> GetThreadUserOrigin(std::string_view threadId);

}  // namespace mysqlagent::util
