#include "zarn-xnet/proxy/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "zarn-core/base/gotext.h"
#include "zarn-core/base/strings.h"

namespace xnet::proxy {
namespace {

constexpr std::string_view kDefaultPort = "1080";

class DirectDialer final : public Dialer {
 public:
  Route RouteFor(std::string_view) const override { return {}; }
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = base::ToLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Decodes "%41" as 4 * 16 + 1 = 65, the letter "A". A "%" without two hex digits after it makes
// the whole text invalid, and "+" stays a plus sign.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Needs both digits in range: in "a%4" the sign is at 1 and 1 + 2 reaches the size 3, so it is
    // refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

bool isSchemeStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isSchemeChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// parseIP reads an IPv4 or IPv6 address (no brackets, no zone) into the 16-byte form.
std::optional<std::array<uint8_t, 16>> parseIP(std::string_view text) {
  std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr v4;
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    // IPv4 is stored as ::ffff:a.b.c.d, with the address in the last four bytes, so that both
    // families can be compared as 16 bytes.
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) == 1) return out;
  return std::nullopt;
}

bool isIPv4Form(const std::array<uint8_t, 16>& a) {
  static constexpr std::array<uint8_t, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kPrefix.begin(), kPrefix.end(), a.begin());
}

}  // namespace

// Returns the same object every time. Callers may compare pointers with it to learn that no proxy
// was chosen, as NetSetup does.
std::shared_ptr<const Dialer> Direct() {
  static const auto direct = std::make_shared<const DirectDialer>();
  return direct;
}

Socks5::Socks5(std::string address, std::string user, std::string password)
    : address_(std::move(address)), user_(std::move(user)), password_(std::move(password)) {}

// The same route for every host. With "socks5h" the proxy resolves host names instead of this
// machine.
Route Socks5::RouteFor(std::string_view) const {
  Route route{.proxy = "socks5h://" + address_};
  // SOCKS5 sends the length of each credential in one byte, so 255 is the most that fits. Longer
  // ones are left out altogether, not cut; an empty password beside a user name is kept.
  if (!user_.empty() && user_.size() < 256 && password_.size() < 256) {
    route.user = user_;
    route.password = password_;
  }
  return route;
}

namespace {

// passwordSpan is where the password of `url` lies: {start, length}, or nothing. In a valid URL
// the user information ends at the last '@' of the authority; in a text that is no valid URL
// (`invalid`) at the last '@' of all, since the password may hold what would end the authority.
std::optional<std::pair<size_t, size_t>> passwordSpan(std::string_view url, bool invalid) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  const size_t authority = scheme + 3;
  // When no '/', '?' or '#' follows the authority, the position is npos and rfind searches the
  // whole text.
  const size_t at = invalid ? url.rfind('@') : url.rfind('@', url.find_first_of("/?#", authority));
  if (at == std::string_view::npos || at < authority) return std::nullopt;
  const size_t colon = url.find(':', authority);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return std::pair{colon + 1, at - colon - 1};
}

}  // namespace

std::string MaskPassword(std::string url, std::string_view mask) {
  // ParseURL is tried only to learn whether the text is valid, which decides where the user
  // information ends. The span holds positions, not pointers, so it stays usable while the string
  // is changed.
  if (auto span = passwordSpan(url, !ParseURL(url))) url.replace(span->first, span->second, mask);
  return url;
}

base::Result<URL> ParseURL(std::string_view text) {
  auto fail = [&](std::string_view reason) {
    std::string shown(text);
    const auto span = passwordSpan(text, true);
    if (span) shown.replace(span->first, span->second, "xxxxx");
    const bool cutShort = span && text.substr(span->first, span->second).find_first_of("/?#") != std::string_view::npos;
    return base::Err(fmt::format("parse {}: {}", base::Quote(shown),
                                 cutShort ? "the user information holds an unescaped '/', '?' or '#'" : reason));
  };
  URL url;
  std::string_view rest = text;
  size_t colon = rest.find(':');
  if (colon == 0) return fail("missing protocol scheme");
  if (colon != std::string_view::npos && isSchemeStart(rest[0]) &&
      std::all_of(rest.begin(), rest.begin() + colon, isSchemeChar)) {
    url.scheme = base::ToLower(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  } else if (colon != std::string_view::npos && rest.substr(0, colon).find('/') == std::string_view::npos) {
    return fail("first path segment in URL cannot contain colon");
  }
  if (!rest.starts_with("//")) return url;  // no authority: no host
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    size_t sep = userinfo.find(':');
    std::optional<std::string> user = percentDecode(userinfo.substr(0, sep));
    std::optional<std::string> password = percentDecode(sep == std::string_view::npos ? "" : userinfo.substr(sep + 1));
    if (!user || !password) return fail("invalid userinfo");
    url.user = std::move(*user);
    url.password = std::move(*password);
    url.hasUser = true;
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':'))
      return fail(fmt::format("invalid port {} after host", base::Quote(after)));
    port = after;
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    port = authority.substr(c);
  }
  if (!port.empty() && !std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fail(fmt::format("invalid port {} after host", base::Quote(port)));
  }
  url.host = std::string(authority);
  return url;
}

base::Result<std::shared_ptr<const Dialer>> FromURL(const URL& url) {
  if (url.host.empty() || url.scheme.empty()) return base::Err("proxy: invalid URL");
  const std::string& host = url.host;
  std::string_view name = host, port;
  bool hasPort = false;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    name = std::string_view(host).substr(0, close + 1);
    hasPort = close + 1 < host.size();  // ParseURL made sure a ":" follows
    // For "[::1]:99" the bracket closes at 4, so the port begins at 6.
    if (hasPort) port = std::string_view(host).substr(close + 2);
  } else if (size_t c = host.find(':'); c != std::string::npos) {
    // A second colon means an IPv6 address without brackets, where the port could not be told from
    // the address.
    if (host.find(':', c + 1) != std::string::npos) return base::Err("proxy: invalid Host " + host);
    name = std::string_view(host).substr(0, c);
    port = std::string_view(host).substr(c + 1);
    hasPort = true;
  }
  const std::string address = hasPort ? host : host + ":" + std::string(kDefaultPort);
  const std::string_view portText = hasPort ? port : kDefaultPort;
  int number = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), number);
  // A number too large for int sets ec, so it is reported like 70000 or 0 as an invalid port.
  if (ec != std::errc() || end != portText.data() + portText.size() || number < 1 || number > 65535) {
    return base::Err("proxy: invalid port in " + address);
  }
  if (name.empty()) return base::Err("proxy: invalid Host " + host);
  if (url.scheme == "socks" || url.scheme == "socks5") {
    return std::make_shared<const Socks5>(address, url.user, url.password);
  }
  return base::Err("proxy: unknown scheme: " + url.scheme);
}

// Takes the first variable that yields a working dialer. One that is unset, empty, malformed or
// not a SOCKS URL is passed over without an error, and the next is tried.
std::shared_ptr<const Dialer> FromEnvironment() {
  std::shared_ptr<const Dialer> dialer;
  for (const char* variable : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    std::string text = value;
    if (text.find("://") == std::string::npos) text = "socks://" + text;
    base::Result<URL> url = ParseURL(text);
    if (!url) continue;
    base::Result<std::shared_ptr<const Dialer>> made = FromURL(*url);
    if (!made) continue;
    dialer = std::move(*made);
    break;
  }
  // Must return the shared Direct() instance and not a PerHost around it, since NetSetup
  // recognises "no SOCKS proxy" by that pointer.
  if (!dialer) return Direct();
  const char* noProxy = std::getenv("NO_PROXY");
  if (noProxy == nullptr || *noProxy == '\0') noProxy = std::getenv("no_proxy");
  if (noProxy == nullptr || *noProxy == '\0') return dialer;
  auto perHost = std::make_shared<PerHost>(dialer, Direct());
  perHost->AddFromString(noProxy);
  return perHost;
}

PerHost::PerHost(std::shared_ptr<const Dialer> def, std::shared_ptr<const Dialer> bypass)
    : def_(std::move(def)), bypass_(std::move(bypass)) {}

// An address is checked only against networks and single addresses, a name only against zones and
// hosts; names are never resolved to see whether they fall in a network.
Route PerHost::RouteFor(std::string_view host) const {
  if (std::optional<Address> ip = parseIP(host)) {
    for (const Network& net : networks_) {
      int full = net.prefixBits / 8, bits = net.prefixBits % 8;
      bool inside = std::equal(net.base.begin(), net.base.begin() + full, ip->begin());
      // With 128 bits `full` is 16, one past the last byte, so the partial byte must not be read
      // when no bits are left over.
      if (inside && bits != 0) {
        uint8_t mask = static_cast<uint8_t>(0xff << (8 - bits));
        inside = ((*ip)[full] & mask) == (net.base[full] & mask);
      }
      if (inside) return bypass_->RouteFor(host);
    }
    if (std::find(ips_.begin(), ips_.end(), *ip) != ips_.end()) return bypass_->RouteFor(host);
    return def_->RouteFor(host);
  }
  for (const std::string& zone : zones_) {
    // Zones are stored with a leading dot, so ".internal.example" matches "db.internal.example"
    // but not "myinternal.example". Dropping the dot lets the bare "internal.example" match as
    // well.
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return bypass_->RouteFor(host);
  }
  if (std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end()) return bypass_->RouteFor(host);
  return def_->RouteFor(host);
}

void PerHost::AddFromString(std::string_view list) {
  for (std::string_view field : base::Split(list, ',')) {
    const std::string_view entry = base::TrimSpace(field);
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos) {
      AddNetwork(entry);
    } else if (AddIP(entry)) {
    } else if (entry.starts_with("*.")) {
      AddZone(entry.substr(1));
    } else {
      AddHost(entry);
    }
  }
}

bool PerHost::AddIP(std::string_view ip) {
  std::optional<Address> address = parseIP(ip);
  if (address) ips_.push_back(*address);
  return address.has_value();
}

bool PerHost::AddNetwork(std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  std::optional<Address> base = parseIP(cidr.substr(0, slash));
  std::string_view bitsText = cidr.substr(slash + 1);
  int bits = -1;
  auto [end, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  if (!base || ec != std::errc() || end != bitsText.data() + bitsText.size() || bitsText.empty()) return false;
  const bool v4 = cidr.substr(0, slash).find(':') == std::string_view::npos && isIPv4Form(*base);
  const int maxBits = v4 ? 32 : 128;
  if (bits < 0 || bits > maxBits) return false;
  networks_.push_back({*base, bits + (v4 ? 96 : 0)});
  return true;
}

void PerHost::AddZone(std::string_view zone) {
  if (zone.ends_with('.')) zone.remove_suffix(1);
  // Every stored zone must begin with a dot, since RouteFor strips the first character without
  // looking at it.
  zones_.push_back(zone.starts_with('.') ? std::string(zone) : fmt::format(".{}", zone));
}

void PerHost::AddHost(std::string_view host) {
  // Removes the dot that ends a fully qualified name, so "db.example." is stored as "db.example".
  if (host.ends_with('.')) host.remove_suffix(1);
  hosts_.emplace_back(host);
}

}  // namespace xnet::proxy
