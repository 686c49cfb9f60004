// Address texts: IP addresses, "address:port" pairs and the normalised bind form used for
// listening addresses ("127.0.0.1:3306", "[::1]:3306").
//
//   xnet::GetBindStr("0:9999")            // "[::]:9999": host "0" means all interfaces
//   xnet::GetIPStr("[::ffff:10.0.0.1]")   // "10.0.0.1"
//   xnet::SplitHostAndPort("db1:3306")    // {"db1", 3306}
//
// All functions are pure and thread-safe; GetOrResolveBindStr also asks the system resolver.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xnet {

// IP is an address in its 4-byte (IPv4, also for IPv4-mapped IPv6) or 16-byte (IPv6) form.
struct IP {
  std::array<uint8_t, 16> bytes{};
  size_t size = 0;  // 4 or 16

  bool Is4() const { return size == 4; }
  // String is the dotted IPv4 or the compressed lower-case IPv6 text.
  std::string String() const;
  friend bool operator==(const IP&, const IP&) = default;
};

// HostPort is a host (an address text or a name, without brackets) and a port.
struct HostPort {
  std::string host;
  uint16_t port = 0;
  friend bool operator==(const HostPort&, const HostPort&) = default;
};

// GetIP parses an IP address, optionally in "[ ]"; nothing for anything else (names, zones,
// ports, leading zeros).
std::optional<IP> GetIP(std::string_view text);

// GetIPStr is the canonical text of the address GetIP parses, or "" when it parses none.
std::string GetIPStr(std::string_view text);

// GetIPandPortStr parses "IPv4:port", "[IPv6]:port" or "IPv6:port" (the port after the last
// ":"), ports 0 to 65535, into the canonical address text and the port.
std::optional<HostPort> GetIPandPortStr(std::string_view text);

// GetBindStr is the bind form of what GetIPandPortStr accepts, also taking the host "0" (all
// interfaces, "::"): "a.b.c.d:port" or "[v6]:port"; "" when the text is none of these.
std::string GetBindStr(std::string_view text);

// SplitHostAndPort splits a text without blanks, ",", "@" or "!" at its last ":" into a host
// (surrounding brackets removed, none left inside) and a port 0 to 65535.
std::optional<HostPort> SplitHostAndPort(std::string_view text);

// GetOrResolveBindStr is [GetBindStr(text)] when that is not empty; otherwise the host of
// SplitHostAndPort resolved by the system resolver, each address with the port in bind form
// (duplicates dropped, resolver order kept). Empty on any failure.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

}  // namespace xnet
