// The credentials file: database credentials per "host:port" (wildcards allowed), or one flat
// map for every server, and the choice of the entry that fits the server best.
//
//   std::optional<base::Result<metricagent::CredsContainer>> file;
//   if (!path.empty()) file = metricagent::ReadCredsFile(path);
//   metricagent::FileChoice choice = metricagent::ChooseFileCredentials(file, binding);
//   // choice.creds: the entry for the binding or the catch-all; choice.sources: "[file] ..."
//
// No text made here carries a credential value: errors name keys and byte offsets only, and
// dumps list key names.
#pragma once

#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zarn-agents/metricagent/connector.h"
#include "zarn-core/base/result.h"

namespace metricagent {

// HostPort is a host and a port as texts; either may be "*", which matches anything.
struct HostPort {
  std::string host;
  std::string port;

  friend auto operator<=>(const HostPort&, const HostPort&) = default;
};

// Match is -1 when `a` and `b` do not match, else the number of components (0, 1 or 2) that
// matched through a "*" on either side.
int Match(const HostPort& a, const HostPort& b);

// GetHostPortFromBinding splits "host:port" at its last ":" and trims both halves. Errors:
// "unexpected ','" for a text with a comma, "expected ':'" when no ":" follows the first
// character or the text ends with ":", "extra spaces" when a half is empty after trimming.
base::Result<HostPort> GetHostPortFromBinding(std::string_view text);

// CredsContainer holds the parsed credentials file. Thread-compatible; const use is thread-safe.
class CredsContainer {
 public:
  CredsContainer() = default;

  // Parse reads the file's text. Blank text gives an empty container. The text must start with
  // "{" (after white space): either a non-empty flat object of strings, stored under "*:*", or
  // an object of such objects keyed by "host:port". Errors: "invalid json (does not start with
  // '{')", "invalid host:port %q (%s)" for a bad key, and JSON errors naming the byte offset or
  // the key, never a value.
  static base::Result<CredsContainer> Parse(std::string_view text);

  // GetCredsForHostPort is a copy of the entry that best matches `hp` (fewest wildcards; among
  // equals the first in key order), or none. An empty host and port match only "*:*".
  std::optional<Credentials> GetCredsForHostPort(const HostPort& hp) const;

  // Len is the number of host:port entries.
  size_t Len() const { return entries_.size(); }

  // String lists the entries as "host:port (keys)", one per line; values are left out.
  std::string String() const;

 private:
  std::map<HostPort, Credentials> entries_;
};

// ReadCredsFile reads and parses the file at `path`; every error names the path (and never a
// value from the file). A failure, and a file that users other than its owner may read, are
// logged at WARN. Files over 1 MiB are refused.
base::Result<CredsContainer> ReadCredsFile(const std::string& path);

// KeyList is "(" + the sorted keys joined with "," + ")", a key with an empty value marked
// with a trailing "*": "(host,pass*,user)".
std::string KeyList(const Credentials& creds);

// CompleteCredentials tells whether `creds` are enough to connect by themselves: a user and
// where the server is (a host or a Unix socket).
bool CompleteCredentials(const Credentials& creds);

// FileChoice is what the credentials file contributes before the connection loop: the chosen
// entry (empty when none) and the human-readable list of where credentials came from.
struct FileChoice {
  Credentials creds;
  std::vector<std::string> sources;
};

// ChooseFileCredentials picks the entry for the first item of `binding` (comma-separated
// "host:port") that matches one, else the catch-all entry. A failed file adds "[file] <error>"
// and contributes nothing; `file` is none when no credentials file is configured.
FileChoice ChooseFileCredentials(const std::optional<base::Result<CredsContainer>>& file, std::string_view binding);

// MaskedLiteral is `creds` in Go's literal notation of a map (map[string]string{"k":"v", ...})
// with a non-empty "pass" reading "****" and an empty one "***".
std::string MaskedLiteral(const Credentials& creds);

}  // namespace metricagent
