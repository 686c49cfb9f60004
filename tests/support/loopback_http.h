// For tests: LoopbackHttp is an HTTP server on a free loopback port that answers from its own
// thread. The routes set on Server() before Start() are the script it answers by; with
// RecordRequests() it also keeps every request it has answered. Stop() (or the end of the
// object) stops the server and joins its thread.
//
//   testsupport::LoopbackHttp http;
//   http.Server().Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
//   http.RecordRequests();
//   http.Start();
//   ... Get(http.URL() + "/ping") ...; http.Requests().size() == 1
//
// A fake whose routes use its own members stops the server in its destructor, so that no
// answer runs while those members go.
#pragma once

#include <httplib.h>

#include <string>
#include <thread>
#include <vector>

#include "zarn-core/base/mutex.h"

namespace testsupport {

class LoopbackHttp {
 public:
  LoopbackHttp() = default;
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;
  ~LoopbackHttp() { Stop(); }

  httplib::Server& Server() { return server_; }

  // RecordRequests keeps each request once its handler has run and before the answer is
  // written, so a client that has its answer finds its request recorded.
  void RecordRequests() {
    server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      base::MutexLock lock(mu_);
      requests_.push_back(req);
    });
  }

  // Start binds a free loopback port and serves it from a thread; connections are accepted as
  // soon as it returns. It returns the port, 0 when none could be bound.
  int Start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return port_ = 0;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is a no-op until the server runs: wait, or Stop() could hang in join().
    while (!server_.is_running()) std::this_thread::yield();
    return port_;
  }

  void Stop() {
    if (!thread_.joinable()) return;
    server_.stop();
    thread_.join();
  }

  int Port() const { return port_; }
  // URL is "http://127.0.0.1:<port>".
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<httplib::Request> Requests() {
    base::MutexLock lock(mu_);
    return requests_;
  }
  // Last is the latest request recorded, or an empty one.
  httplib::Request Last() {
    base::MutexLock lock(mu_);
    return requests_.empty() ? httplib::Request{} : requests_.back();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  base::Mutex mu_;
  std::vector<httplib::Request> requests_ GUARDED_BY(mu_);
};

}  // namespace testsupport
