// CuttableLink: a TCP forwarder from a loopback port of its own to a loopback port given, with a
// network cut the test switches on and off. While cut, no byte moves in either direction and new
// connections are accepted (the kernel completes the handshake) but nothing reaches the other
// side, as behind a failed router. Mending the link lets the held bytes and connections through.
//
//   auto link = testdb::CuttableLink::Start(db->port());
//   ... point the program under test at (*link)->port() ...
//   (*link)->Cut(); ... (*link)->Mend();
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "zarn-core/base/result.h"

namespace testdb {

class CuttableLink {
 public:
  static base::Result<std::unique_ptr<CuttableLink>> Start(int targetPort);
  ~CuttableLink();  // stops forwarding and closes every connection
  CuttableLink(const CuttableLink&) = delete;
  CuttableLink& operator=(const CuttableLink&) = delete;

  int port() const { return port_; }
  void Cut();
  void Mend();

 private:
  CuttableLink(int listener, int wake, int port, int targetPort)
      : listener_(listener), wake_(wake), port_(port), targetPort_(targetPort) {}
  void run();
  void poke();

  const int listener_;
  const int wake_;  // eventfd that wakes the forwarding thread after Cut, Mend and destruction
  const int port_;
  const int targetPort_;
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::thread forwarder_;
};

}  // namespace testdb
