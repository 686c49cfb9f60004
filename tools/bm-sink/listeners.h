// The sink's aggregator endpoints: a Unix stream socket carrying binary packets back to back,
// and a loopback UDP port taking datagrams of binary packets or text lines. Both feed a
// Recorder from the sink's Loop.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/bm-sink/loop.h"
#include "tools/bm-sink/recorder.h"
#include "zarn-core/base/result.h"

namespace sink {

// Connections over this many are accepted and closed at once, with a logged error, so that a
// flood of clients cannot exhaust the descriptors.
inline constexpr size_t kMaxConnections = 256;

// ServeUnix listens on a Unix stream socket at path and decodes every connection as a stream of
// binary packets. A malformed packet is logged and closes its connection. A socket left at path
// by an earlier run is replaced; any other kind of file there is an error. The caller removes
// path when done. loop and recorder must outlive the loop's run.
base::Status ServeUnix(Loop& loop, const std::string& path, Recorder& recorder);

// ServeUdp binds 127.0.0.1:port (0 picks a free port) and decodes every datagram; text lines,
// which carry no timestamp, get the second now() returns on arrival. Returns the bound port.
base::Result<uint16_t> ServeUdp(Loop& loop, uint16_t port, Recorder& recorder, std::function<uint32_t()> now);

}  // namespace sink
