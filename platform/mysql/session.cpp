#include "platform/mysql/session.h"

#include <errmsg.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "platform/mysql/error.h"

namespace mysql {
namespace {

struct ResultFree {
  void operator()(MYSQL_RES* res) const { mysql_free_result(res); }
};
using ResultPtr = std::unique_ptr<MYSQL_RES, ResultFree>;

// setTlsOptions asks for TLS as `tls` says. Whether TLS was really used is checked after the
// handshake (Connector/C silently falls back to a plain connection unless it verifies).
void setTlsOptions(MYSQL* m, const TlsConfig& tls) {
  if (tls.mode == TlsMode::kNone) return;
  my_bool enforce = 1;
  mysql_optionsv(m, MYSQL_OPT_SSL_ENFORCE, &enforce);
  if (!tls.ca_path.empty()) mysql_optionsv(m, MYSQL_OPT_SSL_CA, tls.ca_path.c_str());
  if (!tls.cert_path.empty() && !tls.key_path.empty()) {
    mysql_optionsv(m, MYSQL_OPT_SSL_CERT, tls.cert_path.c_str());
    mysql_optionsv(m, MYSQL_OPT_SSL_KEY, tls.key_path.c_str());
  }
  my_bool verify = tls.mode == TlsMode::kRequired ? 1 : 0;
  mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
}

// tcpConnectErrno connects to host:port (its first address) without sending anything and
// returns the operating system's reason for failing, or 0 when the connection works or the
// attempt itself cannot be made.
int tcpConnectErrno(const std::string& host, int port, std::chrono::seconds limit) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || found == nullptr) return 0;
  const int fd = socket(found->ai_family, found->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, found->ai_protocol);
  int reason = 0;
  if (fd >= 0) {
    if (connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
      reason = errno;
      pollfd p{fd, POLLOUT, 0};
      if (reason == EINPROGRESS) {
        const int ms = static_cast<int>(std::chrono::milliseconds(limit).count());
        socklen_t length = sizeof reason;
        reason = poll(&p, 1, ms) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &reason, &length) == 0 ? reason : 0;
      }
    }
    close(fd);
  }
  freeaddrinfo(found);
  return reason;
}

// connectError is the error of a failed mysql_real_connect. Connector/C connects without
// blocking and, when the connection fails at once, reports the connect call's own EINPROGRESS
// ("... (115)") instead of the cause; the cause (a refused port, say) is learnt from a bare TCP
// connect, bounded by the connect time-out but never above 5 seconds.
base::Error connectError(MYSQL* m, const Config& config) {
  const unsigned number = mysql_errno(m);
  std::string text = MaskSecret(mysql_error(m), config.password);
  const std::string inProgress = fmt::format(" ({})", EINPROGRESS);
  if (config.unix_socket.empty() && (number == kCrConnectionError || number == kCrConnHostError) &&
      text.ends_with(inProgress)) {
    const auto limit = std::min<std::chrono::seconds>(config.connect_timeout, std::chrono::seconds(5));
    if (const int reason = tcpConnectErrno(config.host, config.port, limit); reason != 0) {
      text.replace(text.size() - inProgress.size(), inProgress.size(), fmt::format(" ({})", reason));
    }
  }
  return ClientError(static_cast<int>(number), mysql_sqlstate(m), text);
}

}  // namespace

base::Error LastError(MYSQL* mysql, std::string_view secret) {
  unsigned number = mysql_errno(mysql);
  std::string text = MaskSecret(mysql_error(mysql), secret);
  const char* state = mysql_sqlstate(mysql);
  if (IsClientNumber(static_cast<int>(number))) return ClientError(static_cast<int>(number), state, text);
  return ServerError(static_cast<int>(number), state, text);
}

base::Result<std::unique_ptr<Session>> Session::Connect(const Config& config, const std::string& set_statement) {
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr) return base::Err(PoolError("out of memory for a new connection"));
  std::unique_ptr<Session> session(new Session(m));

  unsigned connect_timeout = static_cast<unsigned>(config.connect_timeout.count());
  unsigned read_timeout = static_cast<unsigned>(config.read_timeout.count());
  unsigned write_timeout = static_cast<unsigned>(config.write_timeout.count());
  mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  my_bool off = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &off);
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  my_bool cleartext = config.allow_cleartext_passwords ? 1 : 0;
  mysql_optionsv(m, MYSQL_ENABLE_CLEARTEXT_PLUGIN, &cleartext);
  // Without this, a host of "localhost" would silently use the default Unix socket.
  unsigned protocol = config.unix_socket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  setTlsOptions(m, config.tls);
  if (!set_statement.empty()) mysql_optionsv(m, MYSQL_INIT_COMMAND, set_statement.c_str());

  unsigned long flags = config.multi_statements ? CLIENT_MULTI_STATEMENTS : 0;
  const bool unix = !config.unix_socket.empty();
  if (mysql_real_connect(m, unix ? nullptr : config.host.c_str(), config.user.c_str(), config.password.c_str(),
                         config.schema.empty() ? nullptr : config.schema.c_str(),
                         unix ? 0 : static_cast<unsigned>(config.port), unix ? config.unix_socket.c_str() : nullptr,
                         flags) == nullptr) {
    return base::Err(IsClientNumber(static_cast<int>(mysql_errno(m))) ? connectError(m, config)
                                                                      : LastError(m, config.password));
  }
  if (config.tls.mode != TlsMode::kNone && config.tls.mode != TlsMode::kPreferred &&
      mysql_get_ssl_cipher(m) == nullptr) {
    return base::Err(ClientError(kCrSslConnectionError, "HY000", kTlsUnsupportedText));
  }
  return session;
}

Session::~Session() { mysql_close(mysql_); }

base::Error Session::lastError() const { return LastError(mysql_); }

base::Status Session::send(std::string_view sql) {
  if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) return base::Err(lastError());
  return {};
}

base::Status Session::drainMoreResults() {
  for (;;) {
    int rc = mysql_next_result(mysql_);
    if (rc < 0) return {};
    if (rc > 0) return base::Err(lastError());
    ResultPtr res(mysql_store_result(mysql_));
    if (res == nullptr && mysql_field_count(mysql_) != 0) return base::Err(lastError());
  }
}

base::Result<Rows> Session::Query(std::string_view sql) {
  RETURN_IF_ERROR(send(sql));
  Rows rows;
  // Rows are copied straight off the network into `rows`, without a second buffered copy.
  ResultPtr res(mysql_use_result(mysql_));
  if (res == nullptr) {
    if (mysql_field_count(mysql_) != 0) return base::Err(lastError());
  } else {
    const unsigned n = mysql_num_fields(res.get());
    const MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
    rows.columns.reserve(n);
    for (unsigned i = 0; i < n; ++i) rows.columns.emplace_back(fields[i].name, fields[i].name_length);
    while (MYSQL_ROW r = mysql_fetch_row(res.get())) {
      const unsigned long* lengths = mysql_fetch_lengths(res.get());
      Row& row = rows.rows.emplace_back(n);
      for (unsigned i = 0; i < n; ++i) {
        if (r[i] != nullptr) row[i].emplace(r[i], lengths[i]);
      }
    }
    if (mysql_errno(mysql_) != 0) return base::Err(lastError());  // the stream broke off
  }
  RETURN_IF_ERROR(drainMoreResults());
  return rows;
}

base::Result<uint64_t> Session::Exec(std::string_view sql) {
  RETURN_IF_ERROR(send(sql));
  ResultPtr res(mysql_store_result(mysql_));
  if (res == nullptr && mysql_field_count(mysql_) != 0) return base::Err(lastError());
  uint64_t affected = mysql_affected_rows(mysql_);
  RETURN_IF_ERROR(drainMoreResults());
  return affected;
}

base::Status Session::Ping() {
  if (mysql_ping(mysql_) != 0) return base::Err(lastError());
  return {};
}

bool Session::LooksAlive() const {
  pollfd p{.fd = mysql_get_socket(mysql_), .events = POLLIN, .revents = 0};
  // An idle connection has nothing to read: readiness means end of stream or an unasked packet.
  return ::poll(&p, 1, 0) == 0;
}

uint64_t Session::ThreadId() const { return mysql_thread_id(mysql_); }

}  // namespace mysql
