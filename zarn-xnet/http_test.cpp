#include "zarn-xnet/http.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/process_helpers.h"
#include "zarn-xnet/ca_bundle.h"

namespace xnet {
namespace {

class NetSetupTest : public ::testing::Test {
 protected:
  // Values found are remembered before they are removed, so a developer's own proxy settings do
  // not change the expected routes.
  void SetUp() override {
    for (const char* v : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      if (const char* old = std::getenv(v)) saved_.emplace_back(v, old);
      unsetenv(v);
    }
  }
  // The last step puts back direct routing and normal verification, so a case that ended with
  // skipVerify does not leak into later tests.
  void TearDown() override {
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    ASSERT_TRUE(NetSetup("", false, false));
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

TEST_F(NetSetupTest, ProxyOptionChoosesRoutes) {
  struct Case {
    std::string option;
    std::string url;
    proxy::Route want;
  } cases[] = {
      {"", "https://api.example.com/api", {}},
      {"http://web-proxy:3128", "https://api.example.com/api", {"http://web-proxy:3128"}},
      {"https://web-proxy:3128", "http://169.254.169.254/latest/meta-data", {}},  // link-local: direct
      {"http://web-proxy:3128", "http://[fe80::1]/", {"http://web-proxy:3128"}},
      {"socks5://u:pw@socks.local", "https://api.example.com/api", {"socks5h://socks.local:1080", "u", "pw"}},
      {"socks://socks.local:9050", "https://169.254.169.254/", {"socks5h://socks.local:9050"}},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(NetSetup(c.option, false, false)) << c.option;
    EXPECT_EQ(RouteFor(c.url), c.want) << c.option << " " << c.url;
  }
}

TEST_F(NetSetupTest, BadProxyOptions) {
  struct Case {
    std::string option;
    std::string error;
  } cases[] = {
      {"ftp://files.example.com", "unknown scheme ftp"},
      {"web-proxy:3128", "unknown scheme web-proxy"},
      {"10.0.0.1:3128", R"(parse "10.0.0.1:3128": first path segment in URL cannot contain colon)"},
      {"socks5://h:70000", "proxy: invalid port in h:70000"},
      {"socks5:h", "proxy: invalid URL"},
  };
  for (const Case& c : cases) {
    base::Status s = NetSetup(c.option, false, false);
    ASSERT_FALSE(s) << c.option;
    EXPECT_EQ(s.error().Message(), c.error);
  }
}

// The bare value "socks.local" is read as a socks URL. The space after the comma in the bypass
// list checks trimming, and the two entries check a zone and a single address.
TEST_F(NetSetupTest, AutoTakesSocksFromEnvironmentWithBypass) {
  setenv("SOCKS_SERVER", "socks.local", 1);
  setenv("NO_PROXY", "*.internal.example, 127.0.0.1", 1);
  ASSERT_TRUE(NetSetup("auto", false, false));
  EXPECT_EQ(RouteFor("https://api.example.com/x").proxy, "socks5h://socks.local:1080");
  EXPECT_EQ(RouteFor("https://db.internal.example/x").proxy, "");
  EXPECT_EQ(RouteFor("http://127.0.0.1:8080/").proxy, "");

  unsetenv("SOCKS_SERVER");
  // NO_PROXY is still set here but plays no part: without a usable SOCKS variable FromEnvironment
  // returns Direct() before reading it.
  ASSERT_TRUE(NetSetup("auto", false, false));  // HTTP proxy variables: left to the HTTP layer
  EXPECT_EQ(RouteFor("https://api.example.com/x").proxy, "");
}

// The size and the PEM marker rule out an empty or token bundle; NetSetup with overrideCerts then
// has OpenSSL parse it.
TEST(EmbeddedRootCertificatesTest, IsAPublicBundle) {
  std::string_view pem = EmbeddedRootCertificates();
  EXPECT_GT(pem.size(), 100000u);
  EXPECT_TRUE(pem.find("-----BEGIN CERTIFICATE-----") != std::string_view::npos);
  EXPECT_TRUE(NetSetup("", true, false));
}

// A TLS endpoint on loopback with a fresh self-signed certificate. It serves one connection:
// the handshake and, when that succeeds, a fixed "204 No Content" answer.
class SelfSignedServer {
 public:
  SelfSignedServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);

    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    port_ = testproc::BindLoopback(listener_);
    listen(listener_, 1);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~SelfSignedServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    SSL_CTX_free(ctx_);
  }
  std::string URL() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serveOne() {
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buf[1024];
      // The blank line may be split over two reads, so the search covers all the text gathered so
      // far.
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, n);
      }
      std::string_view answer = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }

  SSL_CTX* ctx_;
  int listener_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(NetSetupTest, SelfSignedCertificateIsRejectedUnlessSkipCerts) {
  struct Case {
    bool overrideCerts, skipVerify, accepted;
  } cases[] = {
      {false, false, false},  // the system's roots
      {true, false, false},   // the built-in roots
      {false, true, true},
      {true, true, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(NetSetup("", c.overrideCerts, c.skipVerify));
    // A new server for each case, because each one answers a single connection.
    SelfSignedServer server;
    HttpReply reply = Do(HttpRequest{.url = server.URL(), .totalLimit = std::chrono::seconds(10)});
    EXPECT_EQ(reply.status.has_value(), c.accepted) << c.overrideCerts << c.skipVerify;
    if (c.accepted) {
      ASSERT_TRUE(reply.response);
      EXPECT_EQ(reply.response->status, "204 No Content");
    } else {
      EXPECT_THAT(reply.status.error().Message(), ::testing::HasSubstr("certificate"));
    }
  }
}

TEST(CanonicalHeaderKeyTest, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"X-BM-META-region", "X-Bm-Meta-Region"},
      {"etag", "Etag"},
      {"bad header", "bad header"},  // not a token: unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(CanonicalHeaderKey(c.in), c.out);
}

// Do refuses the value before it creates a curl handle, so nothing ever connects to port 1.
TEST(DoTest, RejectsHeaderValuesThatWouldSplitTheRequest) {
  HttpRequest r{.url = "http://127.0.0.1:1/", .headers = {{"Authorization", "Bearer x\r\nX-Evil: 1"}}};
  HttpReply reply = Do(r);
  ASSERT_FALSE(reply.status);
  EXPECT_EQ(reply.status.error().Message(),
            R"(Get "http://127.0.0.1:1/": invalid header field value for "Authorization")");
}

// The errno counts only for CURLE_COULDNT_CONNECT: ECONNREFUSED and EHOSTUNREACH give different
// classes there, while the ECONNRESET beside CURLE_RECV_ERROR has no effect.
TEST(TransferErrorClassTest, Table) {
  using base::ErrorClass;
  struct Case {
    CURLcode code;
    long osErrno;
    ErrorClass want;
  } cases[] = {
      {CURLE_COULDNT_RESOLVE_HOST, 0, ErrorClass::kHostUnknown},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, ErrorClass::kHostUnknown},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, ErrorClass::kConnectionRefused},
      {CURLE_COULDNT_CONNECT, EHOSTUNREACH, ErrorClass::kUnavailable},
      {CURLE_OPERATION_TIMEDOUT, 0, ErrorClass::kTimedOut},
      {CURLE_RECV_ERROR, ECONNRESET, ErrorClass::kUnavailable},
      {CURLE_GOT_NOTHING, 0, ErrorClass::kUnavailable},
      {CURLE_URL_MALFORMAT, 0, ErrorClass::kInvalid},
      {CURLE_PEER_FAILED_VERIFICATION, 0, ErrorClass::kUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(TransferErrorClass(c.code, c.osErrno), c.want) << curl_easy_strerror(c.code);
}

// Complements the table above by checking that Do really fetches the errno from curl and passes it
// on.
TEST(DoTest, RefusedConnectionHasItsClass) {
  const testproc::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  HttpReply reply = Do({.url = "http://127.0.0.1:" + std::to_string(refusing.port()) + "/"});
  ASSERT_FALSE(reply.status);
  EXPECT_TRUE(reply.status.error().Is(base::ErrorClass::kConnectionRefused)) << reply.status.error().Message();
}

}  // namespace
}  // namespace xnet
