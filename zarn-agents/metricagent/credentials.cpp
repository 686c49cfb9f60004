/*
 * Reads database credentials from a JSON file and picks the set that fits a server. ReadCredsFile
 * loads the text under a size limit and passes it to CredsContainer::Parse, which stores each set
 * by host and port; a flat map becomes the one set for any server. ChooseFileCredentials walks the
 * binding list, looks items up through GetCredsForHostPort, where Match scores the candidates, and
 * otherwise falls back to the catch-all. It also collects notes on the choice, which show key
 * names in place of values.
 */
#include "zarn-agents/metricagent/credentials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "zarn-core/base/gotext.h"
#include "zarn-core/base/strings.h"
#include "zarn-log/log.h"

namespace metricagent {
namespace {

constexpr std::string_view kAny = "*";

// componentMatch: 0 for equal texts, 1 through a wildcard, -1 for no match.
int componentMatch(std::string_view a, std::string_view b) {
  // A wildcard scores 1 even against another wildcard, so an exact text with its 0 ranks ahead.
  if (a == kAny || b == kAny) return 1;
  return a == b ? 0 : -1;
}

// stringMap reads a flat object of string values. The error names the offending key only: the
// values are secrets.
base::Result<Credentials> stringMap(const nlohmann::json& object, std::string_view where) {
  if (!object.is_object()) return base::Err(fmt::format("invalid json: {} is not an object", where));
  Credentials out;
  for (const auto& [key, value] : object.items()) {
    // Numbers and booleans are refused too, so a port has to be written as "3306", not 3306.
    if (!value.is_string()) {
      return base::Err(fmt::format("invalid json: value of {} in {} is not a string", base::Quote(key), where));
    }
    out.emplace(key, value.get<std::string>());
  }
  return out;
}

// A credentials file holds a few entries; anything bigger is not one.
constexpr size_t kMaxCredsFileBytes = 1 << 20;

// readCredsFile reads and parses the file, warning when users other than its owner may read it.
base::Result<CredsContainer> readCredsFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Err(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  // The mode comes from the open descriptor, so it belongs to the file that is read next even if
  // the path is replaced meanwhile. Mode 0640 warns and 0600 does not; a failed fstat only skips
  // the warning.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    logging::Warnf(
        "credentials file {} is readable by other users (mode {:04o}); allow only its "
        "owner to read it",
        path, st.st_mode & 07777);
  }
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    // Checked before appending, so the text cannot grow past the limit; a file of exactly 1048576
    // bytes still passes.
    if (n < 0 || text.size() + static_cast<size_t>(n) > kMaxCredsFileBytes) {
      // The errno text is taken before close, which may overwrite errno.
      const std::string reason = n < 0 ? std::strerror(errno) : fmt::format("larger than {} bytes", kMaxCredsFileBytes);
      ::close(fd);
      return base::Err(fmt::format("read {}: {}", path, reason));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  base::Result<CredsContainer> parsed = CredsContainer::Parse(text);
  if (!parsed) return base::Err(parsed.error().Wrap("credentials file " + path));
  return parsed;
}

}  // namespace

int Match(const HostPort& a, const HostPort& b) {
  const int host = componentMatch(a.host, b.host);
  const int port = componentMatch(a.port, b.port);
  // One failing component rejects the pair. For db1:3306, the key db1:* gives 0 + 1 = 1 and *:*
  // gives 2, so lower means closer.
  return host < 0 || port < 0 ? -1 : host + port;
}

base::Result<HostPort> GetHostPortFromBinding(std::string_view text) {
  if (text.find(',') != std::string_view::npos) return base::Err("unexpected ','");
  // Splitting at the last colon lets the host contain colons: "::1:3306" gives host "::1" and port
  // "3306".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return base::Err("expected ':'");
  HostPort hp{std::string(base::TrimSpace(text.substr(0, colon))), std::string(base::TrimSpace(text.substr(colon + 1)))};
  if (hp.host.empty() || hp.port.empty()) return base::Err("extra spaces");
  return hp;
}

base::Result<CredsContainer> CredsContainer::Parse(std::string_view text) {
  CredsContainer container;
  text = base::TrimSpace(text);
  if (text.empty()) return container;
  if (text.front() != '{') return base::Err("invalid json (does not start with '{')");

  // The parser's own messages quote the text they stopped at, which may be a password: only
  // the offset is kept.
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return base::Err(fmt::format("invalid json: syntax error at byte {}", e.byte));
  } catch (const nlohmann::json::exception&) {
    return base::Err("invalid json");
  }

  // The flat reading comes first and its error is dropped, because a file keyed by host:port fails
  // it too. An empty object falls through and gives an empty container. A flat map with a
  // non-string value also falls through, so {"port":3306} is reported as a bad host:port key
  // "port".
  if (base::Result<Credentials> flat = stringMap(doc, "the file"); flat && !flat->empty()) {
    container.entries_.emplace(HostPort{std::string(kAny), std::string(kAny)}, std::move(*flat));
    return container;
  }
  for (const auto& [key, value] : doc.items()) {
    base::Result<HostPort> hp = GetHostPortFromBinding(key);
    if (!hp) return base::Err(fmt::format("invalid host:port {} ({})", base::Quote(key), hp.error().Message()));
    ASSIGN_OR_RETURN(Credentials creds, stringMap(value, base::Quote(key)));
    // Keys that differ only in trimmed spaces, such as "db1:3306" and "db1: 3306", become one
    // entry, and the one read later replaces the other.
    container.entries_.insert_or_assign(std::move(*hp), std::move(creds));
  }
  return container;
}

std::optional<Credentials> CredsContainer::GetCredsForHostPort(const HostPort& hp) const {
  const Credentials* best = nullptr;
  int bestScore = -1;
  for (const auto& [key, creds] : entries_) {
    const int score = Match(key, hp);
    // The strict comparison leaves a tie with the first key in map order: for db1:3306, both
    // *:3306 and db1:* score 1, and *:3306 wins because "*" sorts before "d".
    if (score >= 0 && (best == nullptr || score < bestScore)) {
      best = &creds;
      bestScore = score;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

std::string CredsContainer::String() const {
  std::string out;
  for (const auto& [key, creds] : entries_) out += fmt::format("{}:{} {}\n", key.host, key.port, KeyList(creds));
  return out;
}

base::Result<CredsContainer> ReadCredsFile(const std::string& path) {
  base::Result<CredsContainer> read = readCredsFile(path);
  if (!read) logging::Warnln("credentials file not used:", read.error().Message());
  return read;
}

std::string KeyList(const Credentials& creds) {
  std::string out = "(";
  for (const auto& [key, value] : creds) {
    if (out.size() > 1) out += ',';
    out += key;
    if (value.empty()) out += '*';
  }
  return out + ")";
}

bool CompleteCredentials(const Credentials& creds) {
  // A key with an empty value counts as missing. A password is not asked for.
  const auto set = [&creds](std::string_view key) {
    auto it = creds.find(key);
    return it != creds.end() && !it->second.empty();
  };
  return set("user") && (set("host") || set("unix"));
}

FileChoice ChooseFileCredentials(const std::optional<base::Result<CredsContainer>>& file, std::string_view binding) {
  FileChoice choice;
  if (!file) return choice;
  if (!*file) {
    choice.sources.push_back("[file] " + file->error().Message());
    return choice;
  }
  const CredsContainer& container = **file;
  if (container.Len() == 0) return choice;
  choice.sources.push_back(fmt::format("[file] {} credentials", container.Len()));

  bool matched = false;
  // An empty binding gives no items and goes straight to the catch-all. When the file has a *:*
  // entry, the first well-formed item already matches, so later items are not looked up.
  for (std::string_view item : binding.empty() ? std::vector<std::string_view>() : base::Split(binding, ',')) {
    base::Result<HostPort> hp = GetHostPortFromBinding(item);
    if (!hp) {
      choice.sources.push_back("invalid binding " + base::Quote(item));
      continue;
    }
    if (std::optional<Credentials> creds = container.GetCredsForHostPort(*hp)) {
      // The note has to be made before the next line moves the credentials away.
      choice.sources.push_back(fmt::format("[file] binding {}:{} matches {}", hp->host, hp->port, KeyList(*creds)));
      choice.creds = std::move(*creds);
      matched = true;
      break;
    }
  }
  if (!matched) {
    // Parsed keys have no empty half, so an empty host and port can match only through two
    // wildcards.
    if (std::optional<Credentials> creds = container.GetCredsForHostPort({})) {
      choice.sources.push_back("[file] using catch-all " + KeyList(*creds));
      choice.creds = std::move(*creds);
    }
  }
  return choice;
}

std::string MaskedLiteral(const Credentials& creds) {
  std::string out = "map[string]string{";
  bool first = true;
  for (const auto& [key, value] : creds) {
    if (!first) out += ", ";
    first = false;
    const std::string_view shown = key != "pass" ? std::string_view(value) : value.empty() ? "***" : "****";
    out += base::Quote(key) + ":" + base::Quote(shown);
  }
  return out + "}";
}

}  // namespace metricagent
