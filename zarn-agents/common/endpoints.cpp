#include "zarn-agents/common/endpoints.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <set>

#include "zarn-core/base/strings.h"
#include "zarn-log/log.h"
#include "zarn-xnet/address.h"

namespace common {

namespace {

constexpr std::array<std::string_view, 3> kLoopback = {"localhost", "127.0.0.1", "::1"};
constexpr std::array<std::string_view, 10> kLocalOrWildcard = {"localhost", "127.0.0.1", "0.0.0.0", "%",  "'%'",
                                                               "[::]",      "::1",       "[::1]",   "::", "0"};
// The local addresses to try, in order, for a local or wildcard host.
constexpr std::array<std::string_view, 3> kLocalAddresses = {"127.0.0.1", "::1", "localhost"};
// Unlike in kLocalOrWildcard, the empty name counts as local here.
constexpr std::array<std::string_view, 12> kLocalNames = {"",
                                                          "localhost",
                                                          "localhost.localdomain",
                                                          "127.0.0.1",
                                                          "localhost6",
                                                          "localhost6.localdomain6",
                                                          "ip6-localhost",
                                                          "ip6-loopback",
                                                          "ip6-localnet",
                                                          "ip6-mcastprefix",
                                                          "ip6-allnodes",
                                                          "ip6-allrouters"};

// The binding score is weighted so that any binding match outranks every API score (at most
// 305).
constexpr uint32_t kBindingWeight = 65536;
// Port of a cluster replication channel: such an item is no database endpoint when the binding
// lists others.
constexpr std::string_view kClusterPort = "4567";

template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool IsLoopback(std::string_view host) { return In(kLoopback, host); }

const std::string& OwnHostName() {
  static const std::string name = [] {
    char buf[256] = {};
    // One byte less than the buffer is offered, so the text stays zero-terminated even when the
    // name is cut short.
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return base::ToLower(buf);
  }();
  return name;
}

// SplitBindingItem splits "host:port" at its last ":" where the port is one or more digits;
// the host may be empty.
std::optional<std::pair<std::string_view, std::string_view>> SplitBindingItem(std::string_view item) {
  // The last colon is used because an IPv6 host has colons of its own: "[::1]:3306" gives "[::1]"
  // and "3306".
  size_t colon = item.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == item.size()) return std::nullopt;
  std::string_view port = item.substr(colon + 1);
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return std::pair{item.substr(0, colon), port};
}

// The whole text must be a number from 1 to 65535; a trailing character, an overflow or an empty
// text gives nothing.
std::optional<unsigned> ValidPort(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// An empty host or port leaves the copied value as it was.
Credentials With(const Credentials& creds, std::string_view host, std::string_view port) {
  Credentials copy = creds;
  if (!host.empty()) copy.insert_or_assign("host", std::string(host));
  if (!port.empty()) copy.insert_or_assign("port", std::string(port));
  return copy;
}

// Alternatives is `own` (when `include_own`) followed by every extra that differs from it, or
// just `own` when that leaves nothing.
std::vector<std::string> Alternatives(std::string_view own, bool include_own, std::span<const std::string> extras) {
  // With own "a" and extras "a", "b" the list is "a", "b". It is never empty, so the nested loops
  // in CredentialVariations yield at least one result.
  std::vector<std::string> list;
  if (include_own) list.emplace_back(own);
  for (const std::string& e : extras) {
    if (e != own) list.push_back(e);
  }
  if (list.empty()) list.emplace_back(own);
  return list;
}

// PruneLater empties every variation after `failed` for which `same` holds.
template <class Same>
void PruneLater(std::vector<Credentials>& variations, size_t failed, Same same) {
  // Entries are emptied, not erased, so the indexes of the others stay valid while a caller walks
  // the list.
  for (size_t i = failed + 1; i < variations.size(); ++i) {
    if (!variations[i].empty() && same(variations[i])) variations[i].clear();
  }
}

}  // namespace

// A missing key and an empty value look the same to the caller. The view points into the map, so
// it holds only while that entry is unchanged.
std::string_view Get(const Credentials& creds, std::string_view key) {
  auto it = creds.find(key);
  return it == creds.end() ? std::string_view() : std::string_view(it->second);
}

bool IsLocalOrWildcard(std::string_view host) { return In(kLocalOrWildcard, host); }

// The own host name is held in lower case and the argument is compared as given, so a name with
// capitals does not match it.
bool IsLocalName(std::string_view name) { return In(kLocalNames, name) || (!name.empty() && name == OwnHostName()); }

std::vector<std::string> HostCandidates(std::string_view host) {
  if (host.empty()) return {};
  if (!IsLocalOrWildcard(host)) return {std::string(host)};
  std::vector<std::string> candidates;
  if (IsLoopback(host)) candidates.emplace_back(host);
  for (std::string_view local : kLocalAddresses) {
    if (local != host) candidates.emplace_back(local);
  }
  return candidates;
}

std::vector<Credentials> EndpointVariations(const Credentials& creds, std::string_view binding) {
  const std::string_view host = Get(creds, "host");
  const std::string_view port = Get(creds, "port");
  std::vector<Credentials> out;
  std::set<std::string, std::less<>> used = {""};
  if (!host.empty() && !port.empty()) {
    out.push_back(creds);
    used.emplace(host);
  }
  // addHosts marks each unused candidate of `h` and adds it with the credentials' port and
  // with the binding's port.
  auto add_hosts = [&](std::string_view h, std::string_view bind_port) {
    for (const std::string& x : HostCandidates(h)) {
      if (!used.insert(x).second) continue;
      if (!port.empty()) out.push_back(With(creds, x, ""));
      if (bind_port != port) out.push_back(With(creds, x, bind_port));
    }
  };
  const bool several = binding.find(',') != std::string_view::npos;
  for (std::string_view item : base::Split(binding, ',')) {
    auto split = SplitBindingItem(item);
    if (!split) continue;
    auto [bind_host, bind_port] = *split;
    if (several && bind_port == kClusterPort) continue;
    add_hosts(host, bind_port);
    if (bind_port != port && !host.empty()) out.push_back(With(creds, "", bind_port));
    if (bind_host != host) add_hosts(bind_host, bind_port);
  }
  return out;
}

std::vector<Credentials> CredentialVariations(const Credentials& variation, std::span<const std::string> extra_users,
                                              std::span<const std::string> extra_passwords) {
  const std::string_view user = Get(variation, "user");
  const std::string_view pass = Get(variation, "pass");
  // Without a user and a password the given account is left out of the alternatives, unless there
  // are no extras to take its place.
  const bool has_account = !user.empty() || !pass.empty();
  std::vector<Credentials> out;
  for (const std::string& u : Alternatives(user, has_account, extra_users)) {
    for (const std::string& p : Alternatives(pass, has_account, extra_passwords)) {
      Credentials copy = variation;
      copy.insert_or_assign("user", u);
      copy.insert_or_assign("pass", p);
      out.push_back(std::move(copy));
    }
  }
  return out;
}

// For a remote base the host decides: its steps are at least 64 apart, while account and port
// together give at most 49. For a local base the account decides, as its steps of 16 exceed the 9
// that host and port can give. With base db1:3306 and an unchanged account, db1:3307 scores 256 +
// 48 = 304 and localhost:3306 scores 1 + 192 + 48 = 241.
uint32_t EndpointScoreAPI(const Credentials& variation, const Credentials& base) {
  const std::string_view host = Get(variation, "host");
  const bool local_base = IsLocalOrWildcard(Get(base, "host"));
  uint32_t score = 0;
  if (Get(variation, "port") == Get(base, "port")) score += 1;
  if (host == Get(base, "host")) {
    score += local_base ? 8 : 256;
  } else if (host.find(':') == std::string_view::npos) {
    if (host.find('.') == std::string_view::npos) {
      score += local_base ? 6 : 192;
    } else {
      score += local_base ? 2 : 64;
    }
  }
  const bool same_user = Get(variation, "user") == Get(base, "user");
  if (same_user && Get(variation, "pass") == Get(base, "pass")) {
    score += 48;
  } else if (same_user) {
    score += 32;
  } else if (Get(variation, "pass").empty()) {
    score += 16;
  }
  return score;
}

uint32_t EndpointScoreBinding(const Credentials& variation, std::string_view binding) {
  const std::string_view host = Get(variation, "host");
  const std::string_view compared_host = IsLoopback(host) ? "127.0.0.1" : host;
  const std::optional<unsigned> port = ValidPort(Get(variation, "port"));
  bool port_match = false, host_match = false, both_match = false;
  for (std::string_view item : base::Split(binding, ',')) {
    std::optional<xnet::HostPort> bound = xnet::SplitHostAndPort(item);
    if (!bound) continue;
    const std::string_view bound_host =
        IsLocalOrWildcard(bound->host) ? std::string_view("127.0.0.1") : std::string_view(bound->host);
    const bool p = port && *port == bound->port;
    const bool h = compared_host == bound_host;
    port_match |= p;
    host_match |= h;
    both_match |= p && h;
  }
  uint32_t score = port_match ? 1 : 0;
  if (host_match) {
    if (host == "127.0.0.1") {
      score += 16;
    } else if (host == "::1") {
      score += 8;
    } else if (host == "localhost") {
      score += 4;
    } else {
      score += 2;
    }
  }
  if (both_match) score += 32;
  return score;
}

std::vector<Credentials> PrioritizedEndpointVariations(const Credentials& creds, std::string_view binding,
                                                       std::span<const std::string> extra_users,
                                                       std::span<const std::string> extra_passwords) {
  struct Endpoint {
    Credentials creds;
    uint32_t score;
  };
  std::vector<Endpoint> endpoints;
  const std::string_view source = Get(creds, "source");
  for (Credentials& variation : EndpointVariations(creds, binding)) {
    if (source == "file") {
      // The score is taken before the variation is moved away. The largest sum, 49 * 65536 + 305,
      // fits in 32 bits.
      uint32_t score = EndpointScoreAPI(variation, creds) + kBindingWeight * EndpointScoreBinding(variation, binding);
      endpoints.push_back({std::move(variation), score});
      continue;
    }
    const bool with_binding = source == "environment" && !binding.empty();
    for (Credentials& cv : CredentialVariations(variation, extra_users, extra_passwords)) {
      uint32_t score = EndpointScoreAPI(cv, creds);
      if (with_binding) score += kBindingWeight * EndpointScoreBinding(cv, binding);
      endpoints.push_back({std::move(cv), score});
    }
  }
  const bool named = !Get(creds, "host").empty() || !Get(creds, "port").empty() || !Get(creds, "user").empty() ||
                     !Get(creds, "pass").empty();
  // With no host, port, user or password given there is nothing to compare with, so the order of
  // generation stands. The sort is stable, so equal scores keep that order too.
  if (named) {
    std::stable_sort(endpoints.begin(), endpoints.end(),
                     [](const Endpoint& a, const Endpoint& b) { return a.score > b.score; });
  }
  std::vector<Credentials> out;
  out.reserve(endpoints.size());
  for (Endpoint& e : endpoints) out.push_back(std::move(e.creds));
  return out;
}

// An unknown host rules out each later entry with that host, whatever its port; a refused
// connection rules out just the same host and port, as another account cannot help there. Other
// errors, such as a rejected password, change nothing. The index must be valid, and callers must
// skip entries that have become empty.
void PruneEndpoints(std::vector<Credentials>& variations, size_t failed, const base::Error& error) {
  const Credentials& tried = variations[failed];
  const std::string host(Get(tried, "host"));
  const std::string port(Get(tried, "port"));
  if (error.Is(base::ErrorClass::kHostUnknown)) {
    logging::Debugf("DNS error trying to connect to {}", host);
    PruneLater(variations, failed, [&](const Credentials& v) { return Get(v, "host") == host; });
  } else if (error.Is(base::ErrorClass::kConnectionRefused)) {
    logging::Debugf("Connection refused trying to connect to {}:{}", host, port);
    PruneLater(variations, failed,
               [&](const Credentials& v) { return Get(v, "host") == host && Get(v, "port") == port; });
  }
}

std::string LoggingDSN(const Credentials& creds) {
  // Three stars mean no password was set and four mean there was one, so the log shows which
  // without revealing its text or length.
  std::string_view mask = Get(creds, "pass").empty() ? "***" : "****";
  return fmt::format("{}:{}@{}:{}/{}", Get(creds, "user"), mask, Get(creds, "host"), Get(creds, "port"),
                     Get(creds, "db"));
}

void LogConnSuccess(const Credentials& creds, size_t index, std::string_view original_db, std::string_view suffix) {
  std::string note;
  if (Get(creds, "db") != original_db) {
    note = fmt::format(" (original db was {})", original_db.empty() ? std::string_view("<empty>") : original_db);
  }
  note += suffix;
  // Index 0 is the first choice, so a variation number appears just when an earlier entry did not
  // succeed.
  if (index == 0) {
    logging::Printf("authenticated with creds {}{}", LoggingDSN(creds), note);
  } else {
    logging::Printf("(variation {}) authenticated with creds {}{}", index, LoggingDSN(creds), note);
  }
}

void LogConnFailure(std::string_view prefix, std::string_view suffix, const Credentials& creds,
                    const base::Error& error) {
  logging::Warnf("{}{} with {}: {}{}", prefix, LoggingDSN(creds), error.Kind(), error.Message(), suffix);
}

}  // namespace common
