// libFuzzer target for the companion link's record streams: any byte sequence is what a peer may
// send. The first byte picks the record type the reader expects; the rest goes to it over a
// socket pair. Checks that whatever arrives ends in an error value (never an exception, a crash
// or a sanitizer finding), and that a record that decodes encodes to a value that decodes to
// the same bytes again.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zarn-agents/common/record_stream.h"

namespace {

template <class R>
void readAll(common::Conn& in) {
  common::RecordReader<R> reader(in);
  for (;;) {
    base::Result<R> record = reader.Read();
    if (!record) return;
    const nlohmann::json value = common::EncodeValue(*record);
    const base::Result<R> again = common::DecodeValue<R>(value);
    // Compared as CBOR: a NaN latency is equal to itself there.
    if (!again || nlohmann::json::to_cbor(common::EncodeValue(*again)) != nlohmann::json::to_cbor(value)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  common::Conn in(fds[0]);
  common::Conn out(fds[1]);
  // The inputs are far smaller than the socket's buffer: the write never waits for the reader.
  if (!out.WriteAll(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1))) std::abort();
  out.Shut();
  if (data[0] & 1) {
    readAll<api::QuerySample>(in);
  } else {
    readAll<common::MetricAgentData>(in);
  }
  return 0;
}
