/*
 * Each round of Run rebuilds the poll set from the watch list, waits without a timeout, runs the
 * handlers of ready descriptors, and then closes the ones whose handler returned false.
 */
#include "tools/bm-sink/loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace sink {

Loop::~Loop() {
  for (const Watched& w : watched_) close(w.fd);
}

void Loop::Watch(int fd, Handler handler) { watched_.push_back({fd, std::move(handler)}); }

base::Status Loop::Run() {
  std::vector<pollfd> fds;
  std::vector<Watched*> owners;
  while (!stopping_) {
    fds.clear();
    owners.clear();
    for (Watched& w : watched_) {
      fds.push_back({w.fd, POLLIN, 0});
      owners.push_back(&w);
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return base::Err(fmt::format("poll: {}", std::strerror(errno)), errno);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0 && !owners[i]->handler()) owners[i]->closed = true;
    }
    // Erasing waits until the handler pass is over, because owners holds pointers into the list.
    watched_.remove_if([](const Watched& w) {
      if (w.closed) close(w.fd);
      return w.closed;
    });
  }
  return {};
}

}  // namespace sink
