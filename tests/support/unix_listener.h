// For tests: UnixListener is a stand-in peer on a Unix stream socket (an aggregator, say).
// Listen() binds and listens at its path, Accept() takes the next connection, ReadExactly()
// reads what a client sent, Hangup() closes a connection and Close() stops listening. The
// socket and every connection still open are closed when the object goes.
//
//   testsupport::UnixListener aggr;            // "ipc.sock" in a directory of its own
//   ASSERT_TRUE(aggr.Listen());
//   ... connect a client to aggr.path() and write "hello" ...
//   EXPECT_EQ(testsupport::UnixListener::ReadExactly(aggr.Accept(), 5), "hello");
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace testsupport {

class UnixListener {
 public:
  // The socket is "ipc.sock" in a fresh temporary directory, removed at the end.
  UnixListener() : own_(std::in_place, "bm_unix"), path_((own_->Path() / "ipc.sock").string()) {}
  // The socket is at `path`, whose directory the caller owns.
  explicit UnixListener(std::string path) : path_(std::move(path)) {}
  UnixListener(const UnixListener&) = delete;
  UnixListener& operator=(const UnixListener&) = delete;
  ~UnixListener() {
    for (int fd : accepted_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& path() const { return path_; }

  // Listen binds the path and listens with `backlog`; false when either fails.
  bool Listen(int backlog = 4) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (fd_ < 0 || path_.size() >= sizeof sa.sun_path) return false;
    path_.copy(sa.sun_path, sizeof sa.sun_path - 1);
    return ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, backlog) == 0;
  }

  // Accept returns the next connection (-1 on failure); the listener closes it at the end.
  int Accept() {
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd >= 0) accepted_.push_back(fd);
    return fd;
  }

  // Hangup closes the accepted connection fd before the end.
  void Hangup(int fd) {
    std::erase(accepted_, fd);
    ::close(fd);
  }

  // Close stops listening: later connections are refused. Accepted ones stay open.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // ReadExactly reads n bytes from fd, fewer when the peer closes or reading fails first.
  static std::string ReadExactly(int fd, size_t n) {
    std::string got(n, '\0');
    size_t at = 0;
    while (at < n) {
      const ssize_t r = ::read(fd, got.data() + at, n - at);
      if (r <= 0) break;
      at += static_cast<size_t>(r);
    }
    got.resize(at);
    return got;
  }

 private:
  std::optional<TempDir> own_;
  std::string path_;
  int fd_ = -1;
  std::vector<int> accepted_;
};

}  // namespace testsupport
