// SyslogOutput sends lines to the local syslog daemon over its Unix socket, as
// "<6>May  1 12:00:00 tag[4242]: line": facility 0, severity informational.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-core/base/result.h"
#include "zarn-log/line_writer.h"

namespace logging {

// Thread-compatible; the line writer serialises writes.
class SyslogOutput final : public Output {
 public:
  // The sockets a local syslog daemon listens on, tried in order.
  static std::vector<std::string> DefaultSockets();

  // Dial connects to the first of `sockets` that accepts a datagram or stream connection.
  static base::Result<std::unique_ptr<SyslogOutput>> Dial(std::string tag,
                                                          std::vector<std::string> sockets = DefaultSockets());
  ~SyslogOutput() override;

  // Write sends one line; after a send failure it reconnects once and retries.
  base::Status Write(std::string_view line) override;
  bool IsSyslog() const override { return true; }

 private:
  SyslogOutput(std::string tag, std::vector<std::string> sockets);
  base::Status connect();
  base::Status send(std::string_view packet);

  // Constant after construction.
  const std::string tag_;
  const std::vector<std::string> sockets_;

  int fd_ = -1;
  std::string packet_;  // reused for every line
};

}  // namespace logging
