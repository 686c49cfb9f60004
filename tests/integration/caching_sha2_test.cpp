// Logging in to an account of MySQL 8's default authentication, caching_sha2_password, through
// the agent's client layer, over plain TCP and over TLS. No MySQL server runs here, so a fake one
// on loopback speaks the protocol as the MySQL 8.0/8.4 documentation gives it: the handshake,
// the fast path for a password the server has cached, and the full authentication (the password
// in the clear over TLS; over plain TCP, encrypted with the server's RSA key, which the client
// asks the server for).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mysql/error.h"
#include "platform/mysql/pool.h"
#include "tests/support/process_helpers.h"
#include "zarn-core/base/mutex.h"

namespace {

constexpr std::string_view kPlugin = "caching_sha2_password";
constexpr std::string_view kVersion = "8.0.36";
constexpr std::string_view kUser = "brindlemoss";
constexpr std::string_view kPassword = "s3cret/Pa55";

// Capability flags of the protocol.
constexpr uint32_t kLongPassword = 0x1, kConnectWithDb = 0x8, kProtocol41 = 0x200, kSsl = 0x800, kTransactions = 0x2000,
                   kSecureConnection = 0x8000, kMultiStatements = 0x10000, kMultiResults = 0x20000,
                   kPluginAuth = 0x80000, kPluginAuthLenenc = 0x200000;

std::string sha256(std::string_view data) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string xorCycled(std::string a, std::string_view key) {
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(a[i] ^ key[i % key.size()]);
  return a;
}

void le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

void lenencText(std::string& out, std::string_view s) {
  out += static_cast<char>(s.size());  // all texts here are short
  out += s;
}

// Key is the server's RSA key, and a self-signed certificate of it for TLS.
struct Key {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{EVP_RSA_gen(2048), EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), X509_free};

  Key() {
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), pkey.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                               0);
    X509_set_issuer_name(cert.get(), name);
    X509_sign(cert.get(), pkey.get(), EVP_sha256());
  }

  std::string PublicPem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), pkey.get());
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, n);
  }

  std::optional<std::string> Decrypt(std::string_view cipher) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr),
                                                                    EVP_PKEY_CTX_free);
    if (EVP_PKEY_decrypt_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0)
      return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
    size_t n = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in, cipher.size()) <= 0) return std::nullopt;
    std::string out(n, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in, cipher.size()) <= 0)
      return std::nullopt;
    out.resize(n);
    return out;
  }
};

// Wire is one client connection, plain or, after the client asked for it, TLS.
class Wire {
 public:
  explicit Wire(int fd) : fd_(fd) {}
  ~Wire() {
    if (ssl_) SSL_free(ssl_);
    close(fd_);
  }

  bool StartTls(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }
  bool Tls() const { return ssl_ != nullptr; }

  // Read gives the next packet's payload and remembers its sequence number.
  std::optional<std::string> Read() {
    std::string header;
    if (!readExact(header, 4)) return std::nullopt;
    const size_t size = uint8_t(header[0]) | uint8_t(header[1]) << 8 | uint8_t(header[2]) << 16;
    seq_ = uint8_t(header[3]);
    std::string payload;
    if (!readExact(payload, size)) return std::nullopt;
    return payload;
  }

  // Write sends a packet that follows the last one read or written.
  bool Write(std::string_view payload) {
    std::string packet;
    le(packet, payload.size(), 3);
    packet += static_cast<char>(++seq_);
    packet += payload;
    return writeAll(packet);
  }
  void StartExchange() { seq_ = 0xff; }  // the server speaks first: sequence 0

 private:
  bool readExact(std::string& out, size_t n) {
    out.resize(n);
    for (size_t got = 0; got < n;) {
      const int r =
          ssl_ ? SSL_read(ssl_, out.data() + got, int(n - got)) : int(recv(fd_, out.data() + got, n - got, 0));
      if (r <= 0) return false;
      got += size_t(r);
    }
    return true;
  }
  bool writeAll(std::string_view data) {
    for (size_t sent = 0; sent < data.size();) {
      const int w = ssl_ ? SSL_write(ssl_, data.data() + sent, int(data.size() - sent))
                         : int(send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL));
      if (w <= 0) return false;
      sent += size_t(w);
    }
    return true;
  }

  const int fd_;
  SSL* ssl_ = nullptr;
  uint8_t seq_ = 0;
};

// FakeMySQL8 accepts connections on a loopback port, each on a thread of its own, for one
// account whose password it caches after the first full authentication, as the server does.
class FakeMySQL8 {
 public:
  explicit FakeMySQL8(bool tls) : tls_(tls) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = testproc::BindLoopback(listener_);
    if (port_ == 0 || listen(listener_, 8) != 0) ADD_FAILURE() << "cannot listen on loopback";
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate(ctx_.get(), key_.cert.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), key_.pkey.get());
    accepting_ = std::thread([this] {
      for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        base::MutexLock lock(mu_);
        sessions_.emplace_back([this, fd] { serve(std::make_unique<Wire>(fd)); });
      }
    });
  }

  ~FakeMySQL8() {
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    accepting_.join();
    base::MutexLock lock(mu_);
    for (std::thread& t : sessions_) t.join();
  }

  int Port() const { return port_; }

  // Logins are the ways each connection logged in: "fast", "full over TLS", "full with RSA",
  // or "denied".
  std::vector<std::string> Logins() {
    base::MutexLock lock(mu_);
    return logins_;
  }

 private:
  void serve(std::unique_ptr<Wire> wire) {
    std::string scramble(20, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(scramble.data()), 20);
    for (char& c : scramble) c = static_cast<char>(33 + uint8_t(c) % 94);  // printable, never NUL

    const uint32_t caps = kLongPassword | kConnectWithDb | kProtocol41 | kTransactions | kSecureConnection |
                          kMultiStatements | kMultiResults | kPluginAuth | kPluginAuthLenenc | (tls_ ? kSsl : 0);
    std::string greeting = "\x0a";
    greeting += kVersion;
    greeting += '\0';
    le(greeting, 7, 4);  // connection id
    greeting += scramble.substr(0, 8);
    greeting += '\0';
    le(greeting, caps & 0xffff, 2);
    greeting += static_cast<char>(255);  // utf8mb4_0900_ai_ci
    le(greeting, 2, 2);                  // autocommit
    le(greeting, caps >> 16, 2);
    greeting += static_cast<char>(21);
    greeting.append(10, '\0');
    greeting += scramble.substr(8);
    greeting += '\0';
    greeting += kPlugin;
    greeting += '\0';
    wire->StartExchange();
    if (!wire->Write(greeting)) return;

    std::optional<std::string> response = wire->Read();
    if (!response || response->size() < 32) return;
    uint32_t clientCaps = 0;
    for (int i = 0; i < 4; ++i) clientCaps |= uint32_t(uint8_t((*response)[i])) << (8 * i);
    if (response->size() == 32 && (clientCaps & kSsl) != 0) {  // the client's request for TLS
      if (!tls_ || !wire->StartTls(ctx_.get())) return;
      response = wire->Read();
      if (!response) return;
    }
    const std::optional<std::string> scrambled = authData(*response, clientCaps);
    if (!scrambled) return;

    const std::string stage1 = sha256(kPassword);
    const std::string expected = xorCycled(stage1, sha256(sha256(stage1) + scramble));
    std::string login;
    if (cached_.load() && *scrambled == expected) {
      login = "fast";
      if (!wire->Write("\x01\x03")) return;
    } else if (cached_.load()) {
      login = "denied";
    } else {
      if (!wire->Write("\x01\x04")) return;  // perform full authentication
      std::optional<std::string> answer = wire->Read();
      if (!answer) return;
      std::string password;
      if (wire->Tls()) {
        login = "full over TLS";
        password = *answer;
      } else if (*answer == "\x02") {  // the client asks for the server's public key
        login = "full with RSA";
        if (!wire->Write("\x01" + key_.PublicPem())) return;
        answer = wire->Read();
        if (!answer) return;
        password = xorCycled(key_.Decrypt(*answer).value_or(""), scramble);
      }
      if (password == std::string(kPassword) + '\0') {
        cached_.store(true);
      } else {
        login = "denied";
      }
    }
    {
      base::MutexLock lock(mu_);
      logins_.push_back(login);
    }
    if (login == "denied") {
      std::string err = "\xff";
      le(err, 1045, 2);
      err += "#28000Access denied for user 'brindlemoss'@'localhost' (using password: YES)";
      wire->Write(err);
      return;
    }
    if (!wire->Write(ok())) return;
    commands(*wire);
  }

  // authData reads the scrambled password of a handshake response.
  static std::optional<std::string> authData(const std::string& r, uint32_t caps) {
    size_t at = 32;
    const size_t userEnd = r.find('\0', at);
    if (userEnd == std::string::npos || r.substr(at, userEnd - at) != kUser) return std::nullopt;
    at = userEnd + 1;
    if (at >= r.size() || (caps & (kPluginAuthLenenc | kSecureConnection)) == 0) return std::nullopt;
    const size_t n = uint8_t(r[at++]);  // a 32-byte scramble fits one byte, lenenc or not
    if (at + n > r.size()) return std::nullopt;
    return r.substr(at, n);
  }

  static std::string ok() {
    std::string ok(3, '\0');  // header, no rows affected, no insert id
    le(ok, 2, 2);             // autocommit
    le(ok, 0, 2);             // no warnings
    return ok;
  }

  // commands answers until the client quits: every SELECT with the one value of kVersion,
  // anything else with OK.
  static void commands(Wire& wire) {
    for (;;) {
      std::optional<std::string> command = wire.Read();
      if (!command || command->empty() || (*command)[0] == '\x01') return;  // gone, or COM_QUIT
      const bool select = (*command)[0] == '\x03' && command->substr(1).starts_with("SELECT");
      if (!select) {
        if (!wire.Write(ok())) return;
        continue;
      }
      std::string column;
      for (std::string_view part : {"def", "", "", "", "@@version", "@@version"}) lenencText(column, part);
      column += '\x0c';
      le(column, 255, 2);  // character set
      le(column, 24, 4);   // length
      column += '\xfd';    // VAR_STRING
      le(column, 0, 2);    // flags
      column += '\0';      // decimals
      le(column, 0, 2);
      std::string eof = "\xfe";
      le(eof, 0, 2);
      le(eof, 2, 2);
      std::string row;
      lenencText(row, kVersion);
      if (!wire.Write("\x01") || !wire.Write(column) || !wire.Write(eof) || !wire.Write(row) || !wire.Write(eof)) {
        return;
      }
    }
  }

  const bool tls_;
  const Key key_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_{nullptr, SSL_CTX_free};
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> cached_ = false;
  std::thread accepting_;
  base::Mutex mu_;
  std::vector<std::thread> sessions_ GUARDED_BY(mu_);
  std::vector<std::string> logins_ GUARDED_BY(mu_);
};

mysql::Config ConfigFor(const FakeMySQL8& server, mysql::TlsMode tls, std::string_view password = kPassword) {
  mysql::Config c;
  c.host = "127.0.0.1";
  c.port = server.Port();
  c.user = std::string(kUser);
  c.password = std::string(password);
  c.tls.mode = tls;
  c.connect_timeout = std::chrono::seconds(5);
  c.read_timeout = std::chrono::seconds(5);
  c.write_timeout = std::chrono::seconds(5);
  c.session_variables = {{"sql_notes", "0"}, {"autocommit", "1"}, {"wait_timeout", "300"}};
  return c;
}

// Version logs in with a pool of its own and reads the server version.
std::string Version(const mysql::Config& c) {
  auto pool = mysql::Pool::Open(c);
  if (!pool) return "error: " + pool.error().Message();
  auto row = (*pool)->QueryRow("SELECT @@version");
  if (!row) return "error: " + row.error().Message();
  return row->at(0).value_or("NULL");
}

TEST(CachingSha2, PlainTcpAsksForTheServersKeyThenTakesTheFastPath) {
  FakeMySQL8 server(/*tls=*/false);
  EXPECT_EQ(Version(ConfigFor(server, mysql::TlsMode::kNone)), kVersion);
  EXPECT_EQ(Version(ConfigFor(server, mysql::TlsMode::kNone)), kVersion);
  EXPECT_EQ(server.Logins(), (std::vector<std::string>{"full with RSA", "fast"}));
}

TEST(CachingSha2, TlsSendsThePasswordInsideTheTunnel) {
  FakeMySQL8 server(/*tls=*/true);
  EXPECT_EQ(Version(ConfigFor(server, mysql::TlsMode::kSkipVerify)), kVersion);
  EXPECT_EQ(Version(ConfigFor(server, mysql::TlsMode::kSkipVerify)), kVersion);
  EXPECT_EQ(server.Logins(), (std::vector<std::string>{"full over TLS", "fast"}));
}

// A wrong password is the server's access denial (1045), which the connection loop acts on.
TEST(CachingSha2, AWrongPasswordIsTheServersDenial) {
  FakeMySQL8 server(/*tls=*/false);
  auto pool = mysql::Pool::Open(ConfigFor(server, mysql::TlsMode::kNone, "wrong"));
  ASSERT_TRUE(pool) << pool.error().Message();
  auto row = (*pool)->QueryRow("SELECT @@version");
  ASSERT_FALSE(row);
  EXPECT_EQ(mysql::Number(row.error()), 1045) << row.error().Message();
  EXPECT_EQ(server.Logins(), std::vector<std::string>{"denied"});
}

}  // namespace
