// Loop is the sink's event loop: one thread polls every descriptor it watches and runs the
// handler of each one that is ready. Listeners of any kind (Unix stream, UDP, HTTP) plug in by
// watching their descriptors.
//
//   sink::Loop loop;
//   loop.Watch(fd, [&] { return HandleReadable(fd); });
//   RETURN_IF_ERROR(loop.Run());   // until a handler calls loop.Stop()
#pragma once

#include <functional>
#include <list>

#include "zarn-core/base/result.h"

namespace sink {

// Not thread-safe: Watch, Stop and Run are called on the loop's own thread (handlers included).
class Loop {
 public:
  // Handler runs when its descriptor is readable, hung up or in error. Returning false closes
  // the descriptor and forgets it.
  using Handler = std::function<bool()>;

  Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  // Closes every descriptor still watched.
  ~Loop();

  // Watch takes ownership of fd and runs handler whenever fd is ready. May be called from a
  // handler; the new descriptor is polled from the next round on.
  void Watch(int fd, Handler handler);

  // Stop makes Run return after the current round of handlers.
  void Stop() { stopping_ = true; }

  // Run polls until Stop; an error when polling itself fails.
  base::Status Run();

 private:
  struct Watched {
    int fd;
    Handler handler;
    bool closed = false;
  };
  std::list<Watched> watched_;  // a list: handlers may add entries while others run
  bool stopping_ = false;
};

}  // namespace sink
