// Connection variations: one credentials map and the `binding` option become the ordered list
// of credentials maps that the MySQL connector tries one by one.
//
//   auto variations = common::PrioritizedEndpointVariations(creds, binding, {""}, {""});
//   for (size_t i = 0; i < variations.size(); ++i) {
//     if (variations[i].empty()) continue;                 // pruned after an earlier failure
//     auto db = Open(variations[i]);
//     if (db) { common::LogConnSuccess(variations[i], i, creds["db"], ""); break; }
//     common::PruneEndpoints(variations, i, db.error());
//   }
//
// Credentials hide imprecise hosts ("localhost" for a server on 127.0.0.1, wildcards, a port
// other than the one really used, a local account without password): the variations try the
// nearby alternatives, best first. Everything here is pure apart from the log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-core/base/result.h"

namespace common {

// Credentials is a flat credentials map ("host", "port", "unix", "user", "pass", "db",
// "source", ...). An absent key and an empty value both mean "not set".
using Credentials = std::map<std::string, std::string, std::less<>>;

// Get is the value of `key`, or "" when absent.
std::string_view Get(const Credentials& creds, std::string_view key);

// PrioritizedEndpointVariations is the list of credentials maps to try, best first: the host
// and port variations of `creds` and `binding` (comma-separated "host:port" items), expanded
// into user/password alternatives from `extra_users` and `extra_passwords` unless the
// credentials came from the credentials file ("source" "file"), and sorted by score when the
// credentials name any of host, port, user or password (equal scores keep generation order).
// The MySQL connector passes one empty extra user name and one empty extra password.
std::vector<Credentials> PrioritizedEndpointVariations(const Credentials& creds, std::string_view binding,
                                                       std::span<const std::string> extra_users,
                                                       std::span<const std::string> extra_passwords);

// PruneEndpoints empties, in place, the variations after `failed` that cannot work either:
//  - after a name-resolution failure (class kHostUnknown), every later variation with the same
//    host;
//  - after a refused connection (class kConnectionRefused), every later variation with the same
//    host and port.
// Other errors change nothing. REQUIRES: failed < variations.size().
void PruneEndpoints(std::vector<Credentials>& variations, size_t failed, const base::Error& error);

// LoggingDSN is user ":" password "@" host ":" port "/" schema for log lines and messages, the
// password always masked: "****" when set, "***" when empty.
std::string LoggingDSN(const Credentials& creds);

// LogConnSuccess logs at INFO that variation `index` authenticated, noting the original schema
// when the variation's "db" differs from it; `suffix` ends the line.
void LogConnSuccess(const Credentials& creds, size_t index, std::string_view original_db, std::string_view suffix);

// LogConnFailure warns "<prefix><connection text> with <error kind>: <error text><suffix>".
void LogConnFailure(std::string_view prefix, std::string_view suffix, const Credentials& creds,
                    const base::Error& error);

// The building blocks below are exposed for tests and for the agent's diagnostics.

// HostCandidates are the hosts to try for `host`: none for "", [host] for a host that is not
// local or a wildcard, and local alternatives (loopback first as given) otherwise.
std::vector<std::string> HostCandidates(std::string_view host);

// IsLocalOrWildcard is true for loopback and all-interfaces host texts ("localhost", "::1",
// "0.0.0.0", "%", "[::]", "0", ...).
bool IsLocalOrWildcard(std::string_view host);

// IsLocalName is true for the host names that mean this machine ("", "localhost",
// "ip6-loopback", ..., and this machine's own host name in lower case).
bool IsLocalName(std::string_view name);

// EndpointVariations are the host and port variations of `creds` for `binding`, in generation
// order, before credential expansion and scoring.
std::vector<Credentials> EndpointVariations(const Credentials& creds, std::string_view binding);

// CredentialVariations are the user/password combinations of `variation`: its own user (when it
// has a user or a password) then each differing extra user, crossed with its password and each
// differing extra password; users outer, passwords inner. Never empty: a variation without
// user and password and with no differing extras is kept as it is.
std::vector<Credentials> CredentialVariations(const Credentials& variation, std::span<const std::string> extra_users,
                                              std::span<const std::string> extra_passwords);

// EndpointScoreAPI scores how closely `variation` follows the given credentials `base`.
uint32_t EndpointScoreAPI(const Credentials& variation, const Credentials& base);

// EndpointScoreBinding scores how well the host and port of `variation` match `binding`
// (local and wildcard binding addresses and loopback hosts all count as "127.0.0.1").
uint32_t EndpointScoreBinding(const Credentials& variation, std::string_view binding);

}  // namespace common
