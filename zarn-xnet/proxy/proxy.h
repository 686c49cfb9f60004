// Proxy choice for outgoing HTTP connections: direct, through a SOCKS5 proxy taken from a URL
// or from the environment, or per target host with bypass lists. The connections themselves
// are made by the HTTP layer; a Dialer only decides which route a request takes.
//
//   auto dialer = xnet::proxy::FromEnvironment();   // SOCKS_SERVER, ALL_PROXY, all_proxy
//   xnet::proxy::Route r = dialer->RouteFor("api.example.com");
//   // r.proxy == "socks5h://proxy.local:1080", or "" for a direct connection
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-core/base/result.h"

namespace xnet::proxy {

// Route is how one connection is made: `proxy` is "" for direct, else the proxy's URL without
// credentials; `user` and `password` authenticate at the proxy when `user` is set.
struct Route {
  std::string proxy{};
  std::string user{};
  std::string password{};

  friend bool operator==(const Route&, const Route&) = default;
};

// Dialer chooses the route to a target host (a name or an IP address, without port).
// Implementations are immutable and thread-safe.
class Dialer {
 public:
  virtual ~Dialer() = default;
  virtual Route RouteFor(std::string_view host) const = 0;
};

// Direct is the dialer that connects straight to the target.
std::shared_ptr<const Dialer> Direct();

// Socks5 sends every connection through a SOCKS5 proxy at `address` ("host:port"); the proxy
// resolves target names itself. User name and password are offered only when the user name is
// set and both are shorter than 256 bytes.
class Socks5 final : public Dialer {
 public:
  Socks5(std::string address, std::string user, std::string password);
  Route RouteFor(std::string_view host) const override;
  const std::string& Address() const { return address_; }

 private:
  std::string address_;
  std::string user_;
  std::string password_;
};

// URL is a parsed "scheme://[user[:password]@]host[:port][/path]". Userinfo is percent-decoded.
struct URL {
  std::string scheme;  // lower case
  std::string user;
  std::string password;
  bool hasUser = false;
  std::string host;  // host with port as written; IPv6 addresses keep their brackets
};

// ParseURL splits `text` into its parts, or fails with "parse <quoted text>: <reason>", the
// text's password shown as "xxxxx". A password holding an unescaped '/', '?' or '#' cuts the
// authority short, and the reason would quote a piece of it: such a text fails with a reason
// that names the problem instead.
base::Result<URL> ParseURL(std::string_view text);

// MaskPassword replaces the password in the user information of `url` ("scheme://user:pass@...")
// by `mask`; a URL without one is returned as it is. In a text that is no valid URL the user
// information is taken to end at the last '@', so that a password with an unescaped '/', '?',
// '#' or '@' is masked whole; masking a little more of such a text is harmless.
std::string MaskPassword(std::string url, std::string_view mask);

// FromURL makes the dialer for a proxy URL with scheme "socks" or "socks5". A missing port is
// 1080. Errors: "proxy: invalid URL", "proxy: invalid Host <host>", "proxy: invalid port in
// <host>", "proxy: unknown scheme: <scheme>".
base::Result<std::shared_ptr<const Dialer>> FromURL(const URL& url);

// FromEnvironment takes the first of SOCKS_SERVER, ALL_PROXY and all_proxy that names a usable
// SOCKS proxy (a value without "://" is read as "socks://<value>"); with NO_PROXY (or else
// no_proxy) set, the hosts it lists bypass the proxy. Without one the dialer is Direct().
std::shared_ptr<const Dialer> FromEnvironment();

// PerHost routes targets that match a bypass list through `bypass` and all others through
// `def`. Fill it before sharing it; afterwards it is immutable.
class PerHost final : public Dialer {
 public:
  PerHost(std::shared_ptr<const Dialer> def, std::shared_ptr<const Dialer> bypass);
  Route RouteFor(std::string_view host) const override;

  // AddFromString adds a comma-separated list: CIDR networks ("10.0.0.0/8"; invalid ones are
  // ignored), IP addresses, zones ("*.example.com") and host names ("localhost").
  void AddFromString(std::string_view list);
  // AddIP bypasses one address; returns false for a text that is no IP address.
  bool AddIP(std::string_view ip);
  // AddNetwork bypasses a CIDR network; returns false for an invalid one.
  bool AddNetwork(std::string_view cidr);
  // AddZone bypasses a domain and every name below it ("example.com" or ".example.com").
  void AddZone(std::string_view zone);
  // AddHost bypasses one host name (a trailing "." is dropped).
  void AddHost(std::string_view host);

 private:
  // An address in 16-byte form (IPv4 as an IPv4-mapped IPv6 address).
  using Address = std::array<uint8_t, 16>;
  struct Network {
    Address base;
    int prefixBits;  // in the 16-byte form
  };

  std::shared_ptr<const Dialer> def_;
  std::shared_ptr<const Dialer> bypass_;
  std::vector<Network> networks_;
  std::vector<Address> ips_;
  std::vector<std::string> zones_;  // each with a leading "."
  std::vector<std::string> hosts_;
};

}  // namespace xnet::proxy
