#include "bm-mysql-metrics/session/driver.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "bm-mysql-metrics/util/password.h"
#include "zarn-agents/common/fatal.h"
#include "zarn-agents/common/netns.h"
#include "zarn-agents/metricagent/credentials.h"
#include "zarn-core/base/gotext.h"
#include "zarn-log/log.h"

namespace mysqlagent::session {
namespace {

using common::Get;

// The monitoring user's password length.
constexpr size_t kPasswordLength = 16;
// Error numbers acted on here that the client layer does not name.
constexpr int kErConCount = 1040;  // too many connections
constexpr int kErTooManyUserConnections = 1203;
constexpr int kErOptionPreventsStatement = 1290;  // --skip-grant-tables
// Exit status of a bad custom-dsn-attributes item.
constexpr int kExitBadDsnAttr = 2;
constexpr std::string_view kUpgradedSuffix = " (upgraded to TLS)";

std::atomic<bool> explain_capable{false};

bool isLoopbackHost(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

bool isIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool isLowerIdentifier(std::string_view name) {
  return !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
         std::ranges::all_of(name, [](unsigned char c) { return std::islower(c) || std::isdigit(c) || c == '_'; });
}

bool hasOuterSpace(std::string_view s) {
  return !s.empty() &&
         (std::isspace(static_cast<unsigned char>(s.front())) || std::isspace(static_cast<unsigned char>(s.back())));
}

base::Result<bool> parseBool(std::string_view value) {
  if (value == "true") return true;
  if (value == "false") return false;
  return base::Err(fmt::format("{} is not true or false", base::Quote(value)));
}

base::Result<std::chrono::seconds> parseSeconds(std::string_view value) {
  ASSIGN_OR_RETURN(std::chrono::nanoseconds d, base::ParseDuration(value));
  if (d.count() < 0) return base::Err(fmt::format("negative duration {}", base::Quote(value)));
  return std::chrono::ceil<std::chrono::seconds>(d);
}

std::string openSslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "no PEM data";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// checkKeyPair loads a client certificate and its private key and checks that they belong
// together, as the TLS handshake will need them.
base::Status checkKeyPair(const std::string& cert_path, const std::string& key_path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(BIO_new_file(cert_path.c_str(), "r"), BIO_free);
  if (!cert_bio) return base::Err(openSslError());
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr),
                                                   X509_free);
  if (!cert) return base::Err(openSslError());
  std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(BIO_new_file(key_path.c_str(), "r"), BIO_free);
  if (!key_bio) return base::Err(openSslError());
  // A null password callback with an empty password makes an encrypted key fail rather than
  // prompt on the terminal.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, const_cast<char*>("")), EVP_PKEY_free);
  if (!key) return base::Err(openSslError());
  if (X509_check_private_key(cert.get(), key.get()) != 1) return base::Err(openSslError());
  return {};
}

// countPemCertificates is the number of certificates in the PEM file at `path`.
base::Result<int> countPemCertificates(const std::string& path) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "r"), BIO_free);
  if (!bio) return base::Err(openSslError());
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  ERR_clear_error();  // the end of the file reads as an error
  return n;
}

// bmsslConfig is the TLS configuration for a client certificate: the certificate when it loads,
// the roots of "sslCA" (the system roots without it), and no verification for an IP address,
// which a server certificate rarely names.
mysql::TlsConfig bmsslConfig(const Credentials& creds) {
  mysql::TlsConfig tls;
  tls.mode = isIpLiteral(std::string(Get(creds, "host"))) ? mysql::TlsMode::kSkipVerify : mysql::TlsMode::kRequired;
  const std::string cert(Get(creds, "sslCert"));
  const std::string key(Get(creds, "sslKey"));
  if (auto pair = checkKeyPair(cert, key); !pair) {
    logging::Warnln("Failed to load client cert & key", cert, key, ":", pair.error().Message());
  } else {
    tls.cert_path = cert;
    tls.key_path = key;
  }
  const std::string ca(Get(creds, "sslCA"));
  if (!ca.empty()) {
    // An unusable file stays configured: verification then fails, and the downgrade that
    // follows drops "sslCA" for the system roots.
    tls.ca_path = ca;
    auto count = countPemCertificates(ca);
    if (!count) {
      logging::Warnln("Failed to read root cert", ca, ":", count.error().Message());
    } else if (*count == 0) {
      logging::Warn("Failed to append PEM.");
    }
  }
  return tls;
}

// quoteLiteral is `s` as an SQL string literal.
std::string quoteLiteral(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace

std::vector<DsnParam> BaseDsnParams(const Credentials& creds) {
  std::vector<DsnParam> params = {
      {"interpolateParams", "true"},
      {"allowOldPasswords", "true"},
      {"allowNativePasswords", "true"},
      {"parseTime", "true"},
  };
  if (!Get(creds, "unix").empty() || isLoopbackHost(Get(creds, "host")) || Get(creds, "sslEnabled") == "true") {
    params.emplace_back("allowCleartextPasswords", "true");
  }
  params.emplace_back("sql_notes", "0");
  params.emplace_back("autocommit", "1");
  params.emplace_back("wait_timeout", "300");
  return params;
}

base::Result<std::vector<DsnParam>> ParseCustomDsnAttributes(std::string_view text) {
  std::vector<DsnParam> params;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = std::min(text.find('|', start), text.size());
    std::string_view item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos || hasOuterSpace(item) || hasOuterSpace(item.substr(0, eq)) ||
        hasOuterSpace(item.substr(eq + 1))) {
      return base::Err(fmt::format("invalid custom DSN attr [{}]", item));
    }
    params.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return params;
}

base::Result<mysql::Config> EndpointConfig(const Credentials& creds) {
  mysql::Config config;
  if (auto unix_socket = Get(creds, "unix"); !unix_socket.empty()) {
    config.unix_socket = std::string(unix_socket);
  } else {
    if (auto host = Get(creds, "host"); !host.empty()) config.host = std::string(host);
    if (auto port = Get(creds, "port"); !port.empty()) {
      int n = 0;
      auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
      if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535) {
        return base::Err(fmt::format("invalid port {}", base::Quote(port)));
      }
      config.port = n;
    }
  }
  config.user = std::string(Get(creds, "user"));
  config.password = std::string(Get(creds, "pass"));
  config.schema = std::string(Get(creds, "db"));
  return config;
}

base::Status ApplyDsnParam(mysql::Config& config, const DsnParam& param, const std::optional<mysql::TlsConfig>& bmssl) {
  const auto& [name, value] = param;
  if (name == "interpolateParams" || name == "allowOldPasswords" || name == "allowNativePasswords" ||
      name == "parseTime") {
    RETURN_IF_ERROR(parseBool(value));
  } else if (name == "allowCleartextPasswords") {
    ASSIGN_OR_RETURN(config.allow_cleartext_passwords, parseBool(value));
  } else if (name == "tls") {
    config.tls = mysql::TlsConfig();
    if (value == "false") {
      config.tls.mode = mysql::TlsMode::kNone;
    } else if (value == "true") {
      config.tls.mode = mysql::TlsMode::kRequired;
    } else if (value == "skip-verify") {
      config.tls.mode = mysql::TlsMode::kSkipVerify;
    } else if (value == "preferred") {
      config.tls.mode = mysql::TlsMode::kPreferred;
    } else if (value == "bmssl" && bmssl) {
      config.tls = *bmssl;
    } else {
      return base::Err(fmt::format("unknown TLS configuration {}", base::Quote(value)));
    }
  } else if (name == "timeout") {
    ASSIGN_OR_RETURN(config.connect_timeout, parseSeconds(value));
  } else if (name == "readTimeout") {
    ASSIGN_OR_RETURN(config.read_timeout, parseSeconds(value));
  } else if (name == "writeTimeout") {
    ASSIGN_OR_RETURN(config.write_timeout, parseSeconds(value));
  } else if (name == "charset" || name == "collation" || name == "loc" || !isLowerIdentifier(name)) {
    return base::Err(fmt::format("unsupported parameter {}", base::Quote(name)));
  } else {
    auto& vars = config.session_variables;
    auto it = std::ranges::find(vars, name, &DsnParam::first);
    if (it != vars.end()) {
      it->second = value;
    } else {
      vars.emplace_back(name, value);
    }
  }
  return {};
}

std::string CleanGrantRow(std::string_view row) {
  constexpr std::string_view kByPassword = "IDENTIFIED BY PASSWORD ";
  constexpr std::string_view kRemoved = "'<removed>'";
  if (size_t at = row.find(kByPassword, 1); at != std::string_view::npos) {
    return fmt::format("{}{}", row.substr(0, at + kByPassword.size()), kRemoved);
  }
  std::string out(row);
  size_t via = out.find(" IDENTIFIED VIA ");
  if (via == std::string::npos) return out;
  // Each authentication method of the clause may carry its own "USING '<hash>'".
  constexpr std::string_view kUsing = "USING '";
  for (size_t at = out.find(kUsing, via); at != std::string::npos; at = out.find(kUsing, at + 1)) {
    size_t open = at + kUsing.size() - 1;
    size_t close = open + 1;
    while (close < out.size() && out[close] != '\'') close += out[close] == '\\' ? 2 : 1;
    out.replace(open, std::min(close, out.size() - 1) - open + 1, kRemoved);
  }
  return out;
}

std::string NormaliseAccount(std::string_view account) {
  if (account.empty()) return "@";
  std::string out(account);
  if (out.front() == '@') out.insert(0, "''");
  if (out.back() == '@') out += "''";
  return out;
}

ExplainSupport ExplainSupportFor(const version::Version& v) {
  static const version::Version kMariaDB = *version::New("10.0.0");
  static const version::Version kMariaDBExplain = *version::New("10.0.5");
  static const version::Version kMySQLExplain = *version::New("5.6.3");
  if (!v.LessThan(kMariaDB)) return {"MariaDB", !v.LessThan(kMariaDBExplain)};
  return {"MySQL", !v.LessThan(kMySQLExplain)};
}

bool ExplainCapable() { return explain_capable.load(std::memory_order_relaxed); }

std::string MonitorGrantStatement(std::string_view server_version) {
  static const version::Version kSlaveMonitor = *version::New("10.5.9");
  std::string grant = "GRANT SELECT, PROCESS, SHOW VIEW, REPLICATION CLIENT";
  // From 10.5.9 on, MariaDB answers SHOW SLAVE STATUS only with SLAVE MONITOR (error 1227
  // with REPLICATION CLIENT alone).
  auto v = version::NewGeneric(server_version);
  if (v && ExplainSupportFor(*v).flavour == "MariaDB" && !v->LessThan(kSlaveMonitor)) grant += ", SLAVE MONITOR";
  return grant + fmt::format(" ON *.* TO {}@'%'", kMonitorUser);
}

Driver::Driver(Settings settings) : Driver(settings, nullptr) {}

Driver::Driver(Settings settings, Opener opener)
    : prefix_(std::move(settings.query_comment_prefix)),
      custom_params_(ParseCustomDsnAttributes(settings.custom_dsn_attributes)),
      opener_(opener ? std::move(opener) : [this](const mysql::Config& c) { return openChecked(c); }) {}

base::Result<std::shared_ptr<mysql::Pool>> Driver::getDB(Credentials& creds, bool allow_ssl_downgrade) {
  logging::Debugf("trying credentials: {} allowSslDowngrade={}", metricagent::MaskedLiteral(creds),
                  allow_ssl_downgrade);

  ASSIGN_OR_RETURN(mysql::Config config, EndpointConfig(creds));
  std::vector<DsnParam> params = BaseDsnParams(creds);
  std::optional<mysql::TlsConfig> bmssl;
  const bool tls_requested = Get(creds, "sslEnabled") == "true";
  const bool client_cert = tls_requested && !Get(creds, "sslCert").empty() && !Get(creds, "sslKey").empty();
  if (tls_requested) {
    if (client_cert) bmssl = bmsslConfig(creds);
    params.emplace_back("tls", client_cert ? "bmssl" : "skip-verify");
  }
  for (const DsnParam& p : params) {
    if (auto applied = ApplyDsnParam(config, p, bmssl); !applied) {
      return base::Err(applied.error().Wrap(fmt::format("client parameter {}={}", p.first, p.second)));
    }
  }
  if (!custom_params_) common::Fatalf(kExitBadDsnAttr, "{}", custom_params_.error().Message());
  for (const DsnParam& p : *custom_params_) {
    if (auto applied = ApplyDsnParam(config, p, bmssl); !applied) {
      common::Fatalf(kExitBadDsnAttr, "invalid custom DSN attr [{}={}]: {}", p.first, p.second,
                     applied.error().Message());
    }
  }

  auto pool = opener_(config);
  if (pool || !tls_requested || !allow_ssl_downgrade) return pool;
  const base::Error& err = pool.error();
  if (mysql::IsTlsUnsupported(err)) {
    logging::Debug("ErrNoTLS, will retry without cert validation");
    creds.erase("sslEnabled");
    return getDB(creds, allow_ssl_downgrade);
  }
  // Only a server without TLS or a refused certificate is answered by the downgrade ladder. Any
  // other TLS failure (a protocol or key problem) is returned as it is: it is no reason to drop
  // TLS or its checks.
  if (!mysql::IsCertificateRefused(err)) return pool;
  if (client_cert) {
    // Only a configured CA can be dropped; retrying with the system roots again would loop.
    if (Get(creds, "sslCA").empty()) return pool;
    logging::Debugln("SSL error:", err.Message(), ", will retry without cert validation");
    creds.erase("sslCA");
    return getDB(creds, allow_ssl_downgrade);
  }
  logging::Debugln("SSL error:", err.Message(), ", will retry without SSL");
  creds.erase("sslEnabled");
  return getDB(creds, allow_ssl_downgrade);
}

base::Result<std::shared_ptr<mysql::Pool>> Driver::dbConnect(const mysql::Config& config) {
  if (auto joined = common::SetDefaultNetNamespace(); !joined) {
    logging::Debugln("can't open:", joined.error().Message());
    return base::Err(joined.error());
  }
  auto pool = mysql::Pool::Open(config);
  if (!pool) {
    logging::Debugln("can't open:", pool.error().Message());
    return pool;
  }
  auto row = (*pool)->QueryRow(prefix_ + "SELECT @@version, current_user(), user()");
  if (!row || row->size() < 3) {
    base::Error err = row ? base::Error("unexpected result of SELECT @@version") : row.error();
    logging::Debugf("can't connect: {} {}", err.Kind(), err.Message());
    (*pool)->Close();
    return base::Err(err);
  }
  const std::string server_version = (*row)[0].value_or("");
  const std::string effective = NormaliseAccount((*row)[1].value_or(""));
  const std::string nominal = NormaliseAccount((*row)[2].value_or(""));
  if (effective == nominal) {
    logging::Printf("connected to MySQL server version '{}' as {}", server_version, effective);
  } else {
    logging::Printf("connected to MySQL server version '{}' as {} [nominal: {}]", server_version, effective, nominal);
  }

  auto v = version::NewGeneric(server_version);
  if (!v) {
    logging::Warnf("Error parsing version string ({}): {}", server_version, v.error().Message());
    return pool;
  }
  ExplainSupport support = ExplainSupportFor(*v);
  logging::Printf("detected {} version {}; {} EXPLAIN of subqueries and DELETE/INSERT/UPDATE", support.flavour,
                  v->String(), support.allowed ? "enabling" : "disabling");
  explain_capable.store(support.allowed, std::memory_order_relaxed);
  return pool;
}

base::Status Driver::logGrants(mysql::Pool& pool) {
  auto rows = pool.Query(prefix_ + "SHOW GRANTS");
  if (!rows) {
    if (mysql::Number(rows.error()) == kErOptionPreventsStatement) {
      logging::Print("--skip-grant-tables enabled, Grants are overridden.");
      return {};
    }
    logging::Debugln("can't SHOW GRANTS:", rows.error().Message());
    return base::Err(rows.error());
  }
  for (const mysql::Row& row : rows->rows) {
    if (row.empty() || !row.front()) {
      base::Error err("converting NULL to string is unsupported");
      logging::Println("can't scan grants:", err.Message());
      return base::Err(err);
    }
    logging::Println("Grants:", CleanGrantRow(*row.front()));
  }
  return {};
}

base::Result<std::shared_ptr<mysql::Pool>> Driver::openChecked(const mysql::Config& config) {
  ASSIGN_OR_RETURN(std::shared_ptr<mysql::Pool> pool, dbConnect(config));
  if (auto grants = logGrants(*pool); !grants) {
    pool->Close();
    return base::Err(grants.error());
  }
  return pool;
}

metricagent::ConnectAttempt Driver::TryConnecting(const Credentials& creds, const std::string& binding) {
  std::vector<Credentials> variations;
  if (!Get(creds, "unix").empty()) {
    variations.push_back(creds);
  } else {
    static const std::string kNoExtra[] = {""};
    variations = common::PrioritizedEndpointVariations(creds, binding, kNoExtra, kNoExtra);
  }
  metricagent::ConnectAttempt attempt;
  if (variations.empty()) {
    attempt.first_error = base::Error("no connection variations to try");
    return attempt;
  }
  const std::string original_db(Get(creds, "db"));
  auto succeed = [&](std::shared_ptr<mysql::Pool> pool, Credentials used, size_t index, std::string_view suffix) {
    common::LogConnSuccess(used, index, original_db, suffix);
    attempt.db = std::move(pool);
    attempt.creds = std::move(used);
    return attempt;
  };

  for (size_t i = 0; i < variations.size(); ++i) {
    if (variations[i].empty()) continue;
    Credentials variation = variations[i];
    const bool wants_tls = Get(variation, "sslEnabled") == "true";
    auto db = getDB(variation, wants_tls);
    if (db) return succeed(std::move(*db), std::move(variation), i, "");
    const base::Error err = db.error();
    if (i == 0) attempt.first_error = err;

    if (!mysql::IsServerError(err)) {
      common::PruneEndpoints(variations, i, err);
    } else {
      int number = mysql::Number(err);
      std::string_view suffix;
      if (number == mysql::kErAccessDenied && !wants_tls) {
        Credentials upgraded = variation;
        upgraded["sslEnabled"] = "true";
        upgraded["sslCA"] = "";
        auto retry = getDB(upgraded, false);
        if (retry) return succeed(std::move(*retry), std::move(upgraded), i, kUpgradedSuffix);
        const int retry_number = mysql::IsServerError(retry.error()) ? mysql::Number(retry.error()) : 0;
        if (retry_number == mysql::kErAccessDeniedForDb || retry_number == mysql::kErBadDb) {
          number = retry_number;
          suffix = kUpgradedSuffix;
          variation = std::move(upgraded);
        }
      }
      if (number == kErConCount) {
        for (size_t j = i + 1; j < variations.size(); ++j) {
          if (Get(variations[j], "host") == Get(variation, "host") &&
              Get(variations[j], "port") == Get(variation, "port")) {
            variations[j].clear();
          }
        }
      } else if (number != mysql::kErAccessDenied && number != kErTooManyUserConnections) {
        std::vector<std::string> tried = {std::string(Get(variation, "db"))};
        for (std::string_view schema : {"", "brindlemoss", "test", "mysql"}) {
          if (std::ranges::find(tried, schema) != tried.end()) continue;
          tried.emplace_back(schema);
          Credentials other = variation;
          other["db"] = std::string(schema);
          if (auto fallback = getDB(other, false)) return succeed(std::move(*fallback), std::move(other), i, suffix);
        }
      }
    }
    if (i == 0) {
      common::LogConnFailure(
          "connection failed for ",
          fmt::format("; will try up to {} variations to find usable connection parameters", variations.size() - 1),
          variations[i], err);
    } else {
      common::LogConnFailure(fmt::format("(variation {}) failed for ", i), "", variations[i], err);
    }
  }
  return attempt;
}

base::Result<Credentials> Driver::SetupUser(const Credentials& root, const std::string& /*binding*/) {
  base::MutexLock lock(mu_);
  if (!monitor_creds_.empty()) {
    logging::Debug("SetupUser: Returning cached credentials.");
    return monitor_creds_;
  }
  ASSIGN_OR_RETURN(monitor_creds_, createMonitorUser(root));
  logging::Debug("SetupUser: user creation complete, returning credentials.");
  return monitor_creds_;
}

base::Result<Credentials> Driver::createMonitorUser(const Credentials& root) {
  logging::Print("received root credentials, setting up a monitoring user.");
  logging::Debug("SetupUser: connecting with root credentials");
  Credentials root_creds = root;
  auto pool = getDB(root_creds, true);
  if (!pool) return base::Err(pool.error().Wrap("error connecting to DB as root in SetupUser"));
  // The root pool serves these statements only.
  struct Closer {
    mysql::Pool& pool;
    ~Closer() { pool.Close(); }
  } closer{**pool};

  logging::Debug("SetupUser: generating password for monitoring user");
  auto password = util::GeneratePassword(kPasswordLength);
  if (!password) return base::Err(password.error().Wrap("error generating user password in SetupUser"));

  auto created =
      (*pool)->Exec(fmt::format("CREATE USER {}@'%' IDENTIFIED BY {}", kMonitorUser, quoteLiteral(*password)));
  if (!created) {
    const base::Error& err = created.error();
    const base::Error masked = err.WithMessage(mysql::MaskSecret(err.Message(), *password));
    return base::Err(masked.Wrap("error creating user in SetupUser"));
  }

  auto server_version = (*pool)->QueryRow(prefix_ + "SELECT @@version");
  const std::string grant =
      MonitorGrantStatement(server_version && !server_version->empty() ? server_version->front().value_or("") : "");
  logging::Debugln("SetupUser:", grant);
  if (auto granted = (*pool)->Exec(grant); !granted) {
    return base::Err(granted.error().Wrap("error granting privileges to monitoring user in SetupUser"));
  }

  Credentials created_creds = {{"user", std::string(kMonitorUser)}, {"pass", *password}};
  for (std::string_view key : {"host", "port", "unix"}) {
    if (auto value = Get(root_creds, key); !value.empty()) created_creds.emplace(key, value);
  }
  return created_creds;
}

}  // namespace mysqlagent::session
