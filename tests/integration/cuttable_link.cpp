/*
 * Forwards TCP connections from a loopback port to a target port on one background thread, and
 * stops carrying bytes while the link is cut. Start opens the listener and an eventfd, then
 * launches run, which keeps the connection pairs to itself, so they need no lock. Callers share
 * two atomic flags with the thread: they set a flag first and then poke the eventfd, so a blocked
 * poll returns and the new value is seen.
 */
#include "tests/integration/cuttable_link.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/process_helpers.h"

namespace testdb {
namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Pair: one accepted connection and, once the link has carried it, its connection onwards.
struct Pair {
  int client = -1;
  int server = -1;
};

// Resetting both descriptors to -1 makes a second call harmless and marks the pair for removal by
// run, which erases pairs whose client is negative.
void Close(Pair& p) {
  for (int fd : {p.client, p.server}) {
    if (fd >= 0) close(fd);
  }
  p.client = p.server = -1;
}

// Pass moves what `from` has to `to`; false when either side is finished.
bool Pass(int from, int to) {
  char buf[16384];
  const ssize_t n = read(from, buf, sizeof buf);
  if (n <= 0) return false;
  // A write may take fewer bytes than offered, so the loop resumes at the offset reached: 3000 of
  // 5000 taken leaves 2000 to send from buf + 3000.
  for (ssize_t sent = 0; sent < n;) {
    const ssize_t w = write(to, buf + sent, static_cast<size_t>(n - sent));
    if (w <= 0) return false;
    sent += w;
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<CuttableLink>> CuttableLink::Start(int targetPort) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int port = testproc::BindLoopback(listener);
  if (port == 0 || listen(listener, 64) != 0) {
    const std::string error = std::strerror(errno);
    if (listener >= 0) close(listener);
    return base::Err("cannot listen on loopback: " + error);
  }
  const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    close(listener);
    return base::Err(std::string("eventfd: ") + std::strerror(errno));
  }
  std::unique_ptr<CuttableLink> link(new CuttableLink(listener, wake, port, targetPort));
  link->forwarder_ = std::thread([l = link.get()] { l->run(); });
  return link;
}

CuttableLink::~CuttableLink() {
  stop_ = true;
  poke();
  forwarder_.join();
  close(listener_);
  close(wake_);
}

void CuttableLink::Cut() {
  cut_ = true;
  poke();
}

void CuttableLink::Mend() {
  cut_ = false;
  poke();
}

void CuttableLink::poke() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
}

// run is the forwarding thread: one poll over the listener, the wake-up and, unless cut, both
// ends of every carried connection.
void CuttableLink::run() {
  std::vector<Pair> pairs;
  while (!stop_) {
    // One snapshot serves the whole round, so a Cut or Mend midway cannot put unconnected pairs
    // into the poll set.
    const bool cut = cut_;
    if (!cut) {  // connections accepted during a cut go onwards now
      for (Pair& p : pairs) {
        if (p.server >= 0) continue;
        p.server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in target = Loopback(targetPort_);
        if (p.server < 0 || connect(p.server, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) Close(p);
      }
      std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
    }
    // The listener and the eventfd hold slots 0 and 1, so pair k sits at 2 + 2k and 3 + 2k; i = 4
    // gives pairs[1].
    std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (!cut) {
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) {
      // Reading resets the eventfd counter to zero; left unread, it would make the next poll
      // return at once.
      uint64_t count;
      [[maybe_unused]] ssize_t n = read(wake_, &count, sizeof count);
    }
    for (size_t i = 2; i < fds.size(); i += 2) {
      Pair& p = pairs[(i - 2) / 2];
      const bool ok =
          (fds[i].revents == 0 || Pass(p.client, p.server)) && (fds[i + 1].revents == 0 || Pass(p.server, p.client));
      if (!ok) Close(p);
    }
    std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
    // The new pair has no server side yet; the next round that is not cut connects it.
    if (fds[0].revents & POLLIN) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) pairs.push_back({client, -1});
    }
  }
  for (Pair& p : pairs) Close(p);
}

}  // namespace testdb
