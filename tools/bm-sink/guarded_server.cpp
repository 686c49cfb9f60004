#include "tools/bm-sink/guarded_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <thread>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "zarn-core/task/chan.h"

namespace sink {
namespace {

using Clock = std::chrono::steady_clock;

// waitFor waits until fd is ready for events (or hung up) or deadline passes; false then.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int64_t left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{.fd = fd, .events = events, .revents = 0};
    const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// transfer runs one non-blocking step of a read, write or handshake until it makes progress,
// waiting for the socket as the step asks, until deadline. step gives what the call returned;
// on TLS the call's error says what to wait for, on a plain socket errno does (`plainWait`).
template <class Step>
ssize_t transfer(int fd, SSL* ssl, short plainWait, Clock::time_point deadline, Step step) {
  for (;;) {
    if (ssl) ERR_clear_error();
    const ssize_t n = step();
    short wait = plainWait;
    if (ssl) {
      if (n > 0) return n;
      const int error = SSL_get_error(ssl, static_cast<int>(n));
      if (error == SSL_ERROR_ZERO_RETURN) return 0;
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return -1;
      wait = error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
    } else if (n >= 0) {
      return n;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return -1;
    }
    if (!waitFor(fd, wait, deadline)) return -1;
  }
}

int clampToInt(size_t size) { return static_cast<int>(std::min<size_t>(size, INT_MAX)); }

void endpoint(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  auto* any = reinterpret_cast<sockaddr*>(&address);
  if ((peer ? getpeername(fd, any, &length) : getsockname(fd, any, &length)) != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    port = ntohs(v4->sin_port);
  } else if (address.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
    inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    port = ntohs(v6->sin6_port);
  }
  ip = text;
}

// Connection is one client's connection as the HTTP library reads and writes it: every read
// ends at the current request's deadline, and every write waits at most the write limit.
class Connection : public httplib::Stream {
 public:
  Connection(int fd, SSL* ssl, std::chrono::milliseconds writeLimit) : fd_(fd), ssl_(ssl), writeLimit_(writeLimit) {}

  void SetReadDeadline(Clock::time_point deadline) { readDeadline_ = deadline; }
  // TimedOut tells whether a read ran out of time: the library then answers 400, but the rest of
  // the request may still come, so the connection cannot carry another.
  bool TimedOut() const { return Clock::now() >= readDeadline_; }

  bool is_readable() const override { return (ssl_ && SSL_pending(ssl_) > 0) || waitFor(fd_, POLLIN, readDeadline_); }
  bool is_writable() const override { return waitFor(fd_, POLLOUT, Clock::now() + writeLimit_); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    return transfer(fd_, ssl_, POLLIN, readDeadline_, [&]() -> ssize_t {
      return ssl_ ? SSL_read(ssl_, ptr, clampToInt(size)) : recv(fd_, ptr, size, 0);
    });
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (size == 0) return 0;
    return transfer(fd_, ssl_, POLLOUT, Clock::now() + writeLimit_, [&]() -> ssize_t {
      return ssl_ ? SSL_write(ssl_, ptr, clampToInt(size)) : send(fd_, ptr, size, MSG_NOSIGNAL);
    });
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { endpoint(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { endpoint(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  const int fd_;
  SSL* const ssl_;
  const std::chrono::milliseconds writeLimit_;
  Clock::time_point readDeadline_ = Clock::now();
};

// WorkerPool gives every connection a thread of its own, starting threads as connections need
// them up to its bound; connections beyond it wait for a thread to come free.
class WorkerPool : public httplib::TaskQueue {
 public:
  explicit WorkerPool(size_t maxWorkers) : jobs_(maxWorkers), maxWorkers_(maxWorkers) {}

  void enqueue(std::function<void()> fn) override {
    if (++pending_ > workers_.size() && workers_.size() < maxWorkers_) {
      workers_.emplace_back([this] {
        while (auto job = jobs_.Recv()) {
          (*job)();
          --pending_;
        }
      });
    }
    jobs_.Send(std::move(fn));
  }

  // shutdown serves what is queued, then joins the threads.
  void shutdown() override {
    jobs_.Close();
    workers_.clear();
  }

 private:
  task::Chan<std::function<void()>> jobs_;
  const size_t maxWorkers_;
  std::atomic<size_t> pending_ = 0;    // connections queued or being served
  std::vector<std::jthread> workers_;  // grown and joined by the listening thread only
};

// Listening gives the listening socket of a Guarded server.
class Listening {
 public:
  virtual ~Listening() = default;
  virtual int ListeningSocket() const = 0;
};

// Guarded is the HTTP library's server (plain or TLS) reading each connection through a
// Connection, with the limits, on a WorkerPool.
template <class Base>
class Guarded : public Base, public Listening {
 public:
  template <class... Args>
  explicit Guarded(const ConnectionLimits& limits, Args&&... args)
      : Base(std::forward<Args>(args)...), limits_(limits) {
    this->new_task_queue = [this] { return new WorkerPool(limits_.maxWorkers); };
  }

  int ListeningSocket() const override { return this->svr_sock_; }

 private:
  bool process_and_close_socket(socket_t fd) override {
    const int flags = fcntl(fd, F_GETFL);
    SSL* ssl = nullptr;
    bool handshaken = true;
    if constexpr (std::is_same_v<Base, httplib::SSLServer>) {
      ssl = SSL_new(this->ssl_context());
      handshaken = ssl && SSL_set_fd(ssl, fd) == 1;
    }
    handshaken = handshaken && flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
    if (handshaken && ssl) {
      handshaken = transfer(fd, ssl, POLLIN, Clock::now() + limits_.requestRead, [ssl] { return SSL_accept(ssl); }) > 0;
    }
    bool served = false;
    if (handshaken) served = serve(fd, ssl);
    if (ssl) {
      if (served) SSL_shutdown(ssl);  // a close notify, as far as the socket takes it at once
      SSL_free(ssl);
    }
    ::shutdown(fd, SHUT_RDWR);
    close(fd);
    return served;
  }

  // serve answers the connection's requests until it closes, goes idle or reaches its count, or
  // the server stops; false when a request failed.
  bool serve(int fd, SSL* ssl) {
    Connection connection(fd, ssl, limits_.write);
    for (size_t count = 1; count <= limits_.maxRequests; ++count) {
      if (!nextRequestArrives(fd, ssl)) return true;
      connection.SetReadDeadline(Clock::now() + limits_.requestRead);
      bool closed = false;
      if (!this->process_request(connection, count == limits_.maxRequests, closed, nullptr)) return false;
      if (closed || connection.TimedOut()) return true;
    }
    return true;
  }

  // nextRequestArrives waits, within the idle limit, for data while the server listens.
  bool nextRequestArrives(int fd, SSL* ssl) const {
    constexpr auto kSlice = std::chrono::milliseconds(100);
    if (ssl && SSL_pending(ssl) > 0) return true;
    const Clock::time_point until = Clock::now() + limits_.idle;
    while (this->svr_sock_ != INVALID_SOCKET) {
      const Clock::time_point now = Clock::now();
      if (now >= until) return false;
      if (waitFor(fd, POLLIN, std::min(until, now + kSlice))) return true;
    }
    return false;
  }

  const ConnectionLimits limits_;
};

}  // namespace

base::Result<std::unique_ptr<httplib::Server>> MakeGuardedServer(const std::optional<TlsFiles>& tls,
                                                                 const ConnectionLimits& limits) {
  if (!tls) return std::unique_ptr<httplib::Server>(std::make_unique<Guarded<httplib::Server>>(limits));
  auto server = std::make_unique<Guarded<httplib::SSLServer>>(limits, tls->certFile.c_str(), tls->keyFile.c_str());
  if (!server->is_valid()) {
    return base::Err(fmt::format("TLS certificate \"{}\" or key \"{}\" unusable", tls->certFile, tls->keyFile));
  }
  return std::unique_ptr<httplib::Server>(std::move(server));
}

base::Result<uint16_t> BindLoopback(httplib::Server& server, uint16_t port) {
  // bind_to_any_port reports the port it picked; bind_to_port only whether it bound.
  const int bound =
      port == 0 ? server.bind_to_any_port("127.0.0.1") : (server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return base::Err(fmt::format("bind 127.0.0.1:{}: {}", port, std::strerror(errno)), errno);
  // The library listens with a queue of five; listening again lengthens it.
  const auto* guarded = dynamic_cast<const Listening*>(&server);
  if (!guarded || listen(guarded->ListeningSocket(), SOMAXCONN) != 0) {
    return base::Err(fmt::format("listen 127.0.0.1:{}: {}", bound, std::strerror(errno)), errno);
  }
  return static_cast<uint16_t>(bound);
}

}  // namespace sink
