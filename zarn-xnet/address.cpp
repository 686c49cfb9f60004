/*
 * Parses address texts into IP values and ports and writes them back in one canonical form. GetIP
 * does the address parsing, and SplitIPAndPort adds the port for GetIPandPortStr and GetBindStr.
 * SplitHostAndPort is looser and accepts names, which GetOrResolveBindStr passes to the system
 * resolver when the text is not already a bind address. IPv4-mapped IPv6 is reduced to IPv4 on
 * both the parsing and the resolving path, so the same address gives the same text.
 */
#include "zarn-xnet/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

namespace xnet {

namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// ParsePort accepts decimal digits only, 0 to 65535.
std::optional<uint16_t> ParsePort(std::string_view text) {
  // Five characters are enough for 65535 and keep the value far from overflow: "00080" is read as
  // 80, "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no "+" and, for an unsigned value, no "-", and the end check refuses trailing
  // text such as "80x".
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::string_view StripBrackets(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') return text.substr(1, text.size() - 2);
  return text;
}

std::string BindForm(const IP& ip, uint16_t port) {
  std::string address = ip.String();
  return ip.Is4() ? address + ":" + std::to_string(port) : "[" + address + "]:" + std::to_string(port);
}

IP FromV6Bytes(const uint8_t* b) {
  IP ip;
  if (std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b)) {
    std::copy(b + 12, b + 16, ip.bytes.begin());
    ip.size = 4;
  } else {
    std::copy(b, b + 16, ip.bytes.begin());
    ip.size = 16;
  }
  return ip;
}

// SplitIPAndPort splits at the last ":" and parses both halves; the address may be in
// brackets. `any_host` additionally accepts the host "0" as "::".
std::optional<std::pair<IP, uint16_t>> SplitIPAndPort(std::string_view text, bool any_host) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<uint16_t> port = ParsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  // Sixteen zero bytes are "::", so "0:9999" becomes "[::]:9999". The match is exact: "00" goes on
  // to GetIP and fails there.
  if (any_host && host == "0") return std::pair{IP{.bytes = {}, .size = 16}, *port};
  // A bracketed host must be IPv6 and a bare IPv6 host loses its port to the last ":", so
  // "[1.2.3.4]:5" and "1.2.3.4" (no port) are both refused.
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  std::string_view inner = bracketed ? host.substr(1, host.size() - 2) : host;
  bool v6_text = inner.find(':') != std::string_view::npos;
  if (bracketed && !v6_text) return std::nullopt;
  std::optional<IP> ip = GetIP(inner);
  if (!ip) return std::nullopt;
  return std::pair{*ip, *port};
}

}  // namespace

std::string IP::String() const {
  char text[INET6_ADDRSTRLEN] = {};
  // A default IP has size 0 and yields an empty text.
  if (size == 4) {
    inet_ntop(AF_INET, bytes.data(), text, sizeof text);
  } else if (size == 16) {
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  return text;
}

std::optional<IP> GetIP(std::string_view text) {
  // inet_pton needs a zero-terminated string, which a string_view does not promise.
  std::string address(StripBrackets(text));
  IP ip;
  if (inet_pton(AF_INET, address.c_str(), ip.bytes.data()) == 1) {
    ip.size = 4;
    return ip;
  }
  uint8_t v6[16];
  if (inet_pton(AF_INET6, address.c_str(), v6) == 1) return FromV6Bytes(v6);
  return std::nullopt;
}

std::string GetIPStr(std::string_view text) {
  std::optional<IP> ip = GetIP(text);
  return ip ? ip->String() : std::string();
}

std::optional<HostPort> GetIPandPortStr(std::string_view text) {
  auto parsed = SplitIPAndPort(text, false);
  if (!parsed) return std::nullopt;
  return HostPort{parsed->first.String(), parsed->second};
}

std::string GetBindStr(std::string_view text) {
  auto parsed = SplitIPAndPort(text, true);
  return parsed ? BindForm(parsed->first, parsed->second) : std::string();
}

std::optional<HostPort> SplitHostAndPort(std::string_view text) {
  if (text.find_first_of(" \t\r\n\v\f,@!") != std::string_view::npos) return std::nullopt;
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<uint16_t> port = ParsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  // The host is not checked as an address or a name, and it may be empty: ":3306" gives {"",
  // 3306}.
  std::string_view host = StripBrackets(text.substr(0, colon));
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), *port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  // Numeric addresses return here without asking the resolver.
  if (std::string bind = GetBindStr(text); !bind.empty()) return {bind};
  std::optional<HostPort> split = SplitHostAndPort(text);
  if (!split || split->host.empty()) return {};

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would typically list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(split->host.c_str(), nullptr, &hints, &found) != 0) return {};
  // Frees the list on every way out, including an exception while the results are built.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);

  std::vector<std::string> binds;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    IP ip;
    if (a->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      // sin_addr is already in network byte order, the order that IP::bytes uses.
      std::memcpy(ip.bytes.data(), &in->sin_addr, 4);
      ip.size = 4;
    } else if (a->ai_family == AF_INET6) {
      ip = FromV6Bytes(reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr.s6_addr);
    } else {
      continue;
    }
    std::string bind = BindForm(ip, split->port);
    if (std::find(binds.begin(), binds.end(), bind) == binds.end()) binds.push_back(std::move(bind));
  }
  return binds;
}

}  // namespace xnet
