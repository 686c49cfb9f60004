/*
 * Turns host names, instance metadata and the process environment into facts about AWS.
 * GetRDSHostInfo lets hostInDomain follow aliases through the given lookup until a name ends in
 * the RDS domain, then splits what stands before it; failing that, it uses the identifier in the
 * credentials once validInstanceIdentifier accepts it. GetInstanceIdentity fills the caller's
 * document from the metadata service and can still fail after writing to it. ExamineEnvVars may
 * change the environment it reads, so a second call can answer differently.
 */
#include "zarn-agents/aws/host/host.h"

#include <netdb.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "zarn-core/base/excerpt.h"
#include "zarn-core/base/gotext.h"
#include "zarn-core/base/strings.h"
#include "zarn-log/log.h"

namespace aws::host {
namespace {

using json = nlohmann::json;

// An unset variable and one set to "" both come back as "", so the callers treat them alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Any stat failure counts as absent, a directory that may not be searched included.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A missing key or a value that is not a string gives "". The contains test must come first:
// operator[] on a const json requires the key to exist.
std::string text(const json& doc, const char* key) {
  return doc.contains(key) && doc[key].is_string() ? doc[key].get<std::string>() : std::string();
}

// The longest chain of aliases followed: a loop in DNS must not hold the caller.
constexpr int kMaxAliases = 10;

}  // namespace

// Empty fields keep their separating space: region eu-west-1, instance db1 and nothing else but
// the namespace print as "{ eu-west-1 db1  AWS/RDS false}".
std::string FormatHostInfo(const AWSHostInfo& i) {
  return fmt::format("{{{} {} {} {} {} {}}}", i.AccountID, i.Region, i.Instance, i.InstanceType, i.CwNamespace,
                     i.Cluster ? "true" : "false");
}

base::Result<std::string> SystemCnameLookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  // Without a socket type the resolver may list an address once per type; only the canonical name
  // is wanted here.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &result);
  if (rc != 0) {
    // These codes get the class that hostInDomain takes as an ordinary end of the search, without
    // a warning.
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      return base::Err(
          base::Error(fmt::format("lookup {}: no such host", name)).WithClass(base::ErrorClass::kHostUnknown));
    }
    base::ErrorClass c = rc == EAI_AGAIN ? base::ErrorClass::kUnavailable : base::ErrorClass::kUnknown;
    return base::Err(base::Error(fmt::format("lookup {}: {}", name, gai_strerror(rc))).WithClass(c));
  }
  // The name belongs to the result list, so it is copied before the list is freed.
  std::string canonical = result->ai_canonname != nullptr ? result->ai_canonname : name;
  freeaddrinfo(result);
  if (!canonical.empty() && canonical.back() != '.') canonical += '.';
  return canonical;
}

// Tests the name first and looks it up only when it does not match, so a direct endpoint needs no
// DNS. "db1.abc123.eu-west-1.rds.amazonaws.com." gives "db1.abc123.eu-west-1"; a failed lookup
// gives "" like a name outside the domain.
std::string hostInDomain(std::string_view domain, const std::string& name, const CnameLookup& lookup) {
  std::string current = name;
  // The bound is inclusive: the name itself and up to ten canonical names are tested.
  for (int i = 0; i <= kMaxAliases; ++i) {
    std::string_view n = current;
    if (n.ends_with('.')) n.remove_suffix(1);
    const std::string suffix = std::string(1, '.').append(domain);
    // Strictly longer, so that a match never yields an empty prefix, which would read as no match.
    if (n.size() > suffix.size() && n.ends_with(suffix)) return std::string(n.substr(0, n.size() - suffix.size()));
    base::Result<std::string> canonical = lookup(current);
    if (!canonical) {
      if (!canonical.error().Is(base::ErrorClass::kHostUnknown)) {
        logging::Warnln("error resolving CNAME:", canonical.error().Message());
      }
      return {};
    }
    // A name that resolves to itself is no alias. SystemCnameLookup adds a final dot, so
    // "db.local" coming back as "db.local." has to count as the same name.
    if (*canonical == current || *canonical == current + "." || canonical->empty()) return {};
    current = *canonical;
  }
  return {};
}

// The blank test has to precede id[0] and id.back(), which need at least one character. The first
// broken rule is the one reported.
base::Status validInstanceIdentifier(std::string_view id) {
  static const re2::RE2 kValid("^[0-9A-Za-z-]+$");
  const std::string q = base::Quote(id);
  if (id.empty()) return base::Err("InstanceIdentifier is blank");
  if (id.size() > 63) return base::Err(fmt::format("InstanceIdentifier={} too long, len={}>63", q, id.size()));
  // isalpha depends on the locale and may accept bytes above 127; the second test keeps the first
  // character ASCII.
  if (!std::isalpha(static_cast<unsigned char>(id[0])) || static_cast<unsigned char>(id[0]) > 127) {
    return base::Err(fmt::format("InstanceIdentifier={} does not start with a letter", q));
  }
  if (id.back() == '-') return base::Err(fmt::format("InstanceIdentifier={} ends with a hyphen", q));
  if (id.find("--") != std::string_view::npos) {
    return base::Err(fmt::format("InstanceIdentifier={} contains two consecutive hyphens", q));
  }
  if (!re2::RE2::FullMatch(id, kValid))
    return base::Err(fmt::format("InstanceIdentifier={} contains invalid characters", q));
  return {};
}

base::Result<AWSHostInfo> GetRDSHostInfo(const std::map<std::string, std::string, std::less<>>& creds,
                                         const CnameLookup& lookup) {
  const auto get = [&creds](std::string_view key) {
    auto it = creds.find(key);
    return it == creds.end() ? std::string() : it->second;
  };
  const std::string host = get("host");
  const std::string prefix = host.empty() ? std::string() : hostInDomain(kRdsDomain, host, lookup);
  // A host inside the RDS domain is decided here, by a result or an error; the credentials'
  // identifier is then not consulted.
  if (!prefix.empty()) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = prefix.find('.', start)) != std::string::npos; start = dot + 1) {
      parts.push_back(prefix.substr(start, dot - start));
    }
    // The loop stores only pieces that end at a dot, so the last one is added here:
    // "db1.abc123.eu-west-1" gives three parts.
    parts.push_back(prefix.substr(start));
    if (parts.size() != 3) {
      return base::Err(fmt::format("unexpected RDS host name {} with prefix {} ({} parts)", base::Quote(host),
                                   base::Quote(prefix), parts.size()));
    }
    // "prod.cluster-ro-abc123.us-east-2" gives instance prod, region us-east-2 and Cluster true,
    // since the middle part starts with "cluster-".
    return AWSHostInfo{.Region = parts[2],
                       .Instance = parts[0],
                       .CwNamespace = std::string(kRdsNamespace),
                       .Cluster = parts[1].starts_with("cluster-")};
  }
  const std::string id = get("awsRDSInstanceId");
  base::Status valid = validInstanceIdentifier(id);
  if (!valid) {
    return base::Err(fmt::format("host {} in unrecognized domain and creds[awsRDSInstanceId]={}: {}", base::Quote(host),
                                 base::Quote(id), valid.error().Message()));
  }
  // The region is taken as given and may be empty; only the identifier has been checked.
  return AWSHostInfo{.Region = get("awsRegion"), .Instance = id, .CwNamespace = std::string(kRdsNamespace)};
}

base::Status GetInstanceIdentity(InstanceIdentityDocument& doc, Metadata& metadata) {
  if (!metadata.Available()) return base::Err("EC2 metadata not available or agent not running within an EC2 instance");
  base::Result<std::string> body = metadata.Get("dynamic/instance-identity/document");
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object and so
  // takes the error path below.
  json parsed = body ? json::parse(*body, nullptr, false) : json();
  if (!body || !parsed.is_object()) {
    // Nothing has been written to doc yet, so this logs what the caller passed in.
    logging::Println("EC2 identity:", fmt::format("{{{} {} {}}}", doc.region, doc.instanceId, doc.accountId));
    if (!body) return base::Err(body.error());
    return base::Err("EC2 identity document is not JSON: " + base::Excerpt(*body, 80));
  }
  // All seven fields are overwritten, so a key missing from the document clears a value left from
  // an earlier call.
  doc.region = text(parsed, "region");
  doc.instanceId = text(parsed, "instanceId");
  doc.accountId = text(parsed, "accountId");
  doc.instanceType = text(parsed, "instanceType");
  doc.availabilityZone = text(parsed, "availabilityZone");
  doc.imageId = text(parsed, "imageId");
  doc.privateIp = text(parsed, "privateIp");
  if (doc.region.empty()) {
    base::Result<std::string> region = metadata.Get("meta-data/placement/region");
    if (!region || region->empty()) {
      base::Error e = region ? base::Error("empty region") : region.error();
      logging::Println("EC2 GetRegion failed:", e.Message());
      return base::Err(e);
    }
    doc.region = *region;  // kept: the callers need the region
  }
  // By now doc holds the new values, region included, although the call fails.
  if (doc.instanceId.empty()) {
    logging::Println("EC2 blank InstanceID");
    return base::Err("EC2 blank InstanceID");
  }
  // Only for the log: a failure here leaves the result successful.
  if (base::Result<std::string> info = metadata.Get("meta-data/iam/info"); info) {
    logging::Printf("EC2 IAMinfo: {}", base::Excerpt(*info));
  }
  return {};
}

std::string ExamineEnvVars() {
  std::string first;
  // The access key is examined first; a missing secret is reported only when an access key is set.
  if (env("AWS_ACCESS_KEY_ID").empty() && env("AWS_ACCESS_KEY").empty()) {
    first = "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set";
  } else if (!env("AWS_SECRET_ACCESS_KEY").empty() || !env("AWS_SECRET_KEY").empty()) {
    first = "AWS_*_KEY set";
  } else {
    first = "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set";
  }
  // A named credentials file settles the diagnosis whether or not it exists; web identity and home
  // directory are then not mentioned.
  if (const std::string file = env("AWS_SHARED_CREDENTIALS_FILE"); !file.empty()) {
    if (!exists(file)) return fmt::format("{}; AWS_SHARED_CREDENTIALS_FILE {} does not exist", first, file);
    return fmt::format("{}; using AWS_SHARED_CREDENTIALS_FILE = {}", first, file);
  }
  if (!env("AWS_WEB_IDENTITY_TOKEN_FILE").empty() && !env("AWS_ROLE_ARN").empty()) {
    first += "; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set";
  }
  // The first variable that is set decides: with HOME set, USERPROFILE is not tried even if HOME
  // has no credentials file.
  for (const char* var : {"HOME", "USERPROFILE"}) {
    const std::string dir = env(var);
    if (dir.empty()) continue;
    const std::string file = dir + "/.aws/credentials";
    if (!exists(file)) return fmt::format("{}; {} is {} but {} does not exist", first, var, dir, file);
    return fmt::format("{}; using {} for {}", first, var, file);
  }
  const std::string root = "/root/.aws/credentials";
  if (!exists(root)) return first + "; creds file not found";
  // This changes the environment of the whole process, so a later call finds the variable set and
  // returns at the shared file branch.
  if (setenv("AWS_SHARED_CREDENTIALS_FILE", root.c_str(), 1) != 0) {
    return fmt::format("{}; could not set AWS_SHARED_CREDENTIALS_FILE to {}: {}", first, root, std::strerror(errno));
  }
  return fmt::format("{}; forced AWS_SHARED_CREDENTIALS_FILE to {}", first, root);
}

std::string CwToBMMetricName(std::string_view prefix, std::string_view ns, std::string_view metric) {
  enum class Class { kNone, kUpper, kLower, kDigit, kOther };
  std::string out(prefix);
  // Appends one part in snake case, after a dot unless out is still empty. prev holds the class of
  // the last character, which decides where "_" goes.
  const auto component = [&out](std::string_view c) {
    if (!out.empty()) out += '.';
    const size_t start = out.size();
    Class prev = Class::kNone;
    bool splitting = true;
    for (size_t i = 0; i < c.size(); ++i) {
      const char ch = c[i];
      const char next = i + 1 < c.size() ? c[i + 1] : '\0';
      if (ch >= 'A' && ch <= 'Z') {
        const bool nextLower = next >= 'a' && next <= 'z';
        const bool endingS = next == 's' && i + 2 == c.size();
        // A capital starts a word after a lowercase letter, or after a capital when a lowercase
        // letter follows: in "CPUUtilization" the second "U" splits, giving "cpu_utilization". A
        // digit before it does not split.
        if (splitting && (prev == Class::kLower || (prev == Class::kUpper && nextLower && !endingS))) {
          out += '_';
          // The rest is kept whole; otherwise the "O" and the second "P" rules would cut it, and
          // "ReadIOsPS" would not become "read_iosps".
          if (c.substr(i) == "IOsPS") splitting = false;
        }
        out += base::ToLower(ch);
        prev = Class::kUpper;
      } else if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
        out += ch;
        // Digits come before lowercase letters in ASCII, so one comparison tells the two apart.
        prev = ch <= '9' ? Class::kDigit : Class::kLower;
      } else {
        // Only the first of a run of other characters writes "_", and none is written at the start
        // of the part.
        if (prev != Class::kOther && out.size() > start) out += '_';
        prev = Class::kOther;
      }
    }
    if (out.size() > start && out.back() == '_') out.pop_back();
  };
  // An empty namespace is skipped, since component would still add its dot.
  if (!ns.empty()) component(ns);
  component(metric);
  return out;
}

}  // namespace aws::host
