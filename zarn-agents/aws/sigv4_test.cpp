#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/loopback_http.h"
#include "zarn-agents/aws/aws.h"
#include "zarn-agents/aws/fake_aws.h"
#include "zarn-core/base/mutex.h"

namespace aws {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A loopback server that remembers the Authorization header of the last request.
class Capture {
 public:
  Capture() {
    httplib::Server& server = http_.Server();
    server.Get(".*", [this](const httplib::Request& req, httplib::Response&) { remember(req); });
    server.Post(".*", [this](const httplib::Request& req, httplib::Response&) { remember(req); });
    http_.Start();
  }
  ~Capture() { http_.Stop(); }
  std::string Url() const { return http_.URL(); }
  std::string Authorization() {
    base::MutexLock lock(mu_);
    return authorization_;
  }

 private:
  void remember(const httplib::Request& req) {
    base::MutexLock lock(mu_);
    authorization_ = req.get_header_value("Authorization");
  }
  testsupport::LoopbackHttp http_;
  base::Mutex mu_;
  std::string authorization_;
};

// Each published case is sent, signed by the transport, with the case's time; the signature the
// server receives must be the published one. The query goes out in the canonical form the
// layer always sends. The published POST cases sign headers that libcurl does not (a default
// form content type, the length, the body hash), so POST signing is checked by the fake,
// whose signature check is itself checked against a published answer below.
TEST(SigV4Test, SignsThePublishedCasesAlike) {
  Capture capture;
  for (const char* name : {"get-vanilla", "get-vanilla-query-order-key-case", "get-vanilla-query-unreserved",
                           "get-vanilla-utf8-query", "get-vanilla-with-session-token"}) {
    SCOPED_TRACE(name);
    const fs::path dir = fs::path(BM_SIGV4_TESTDATA) / name;
    const json context = json::parse(readFile(dir / "context.json"));
    std::istringstream request(readFile(dir / "request.txt"));
    std::string line;
    std::getline(request, line);
    const std::string method = line.substr(0, line.find(' '));
    const std::string target = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    Params params;
    if (size_t q = target.find('?'); q != std::string::npos) {
      std::istringstream pairs(target.substr(q + 1));
      for (std::string pair; std::getline(pairs, pair, '&');) {
        params[pair.substr(0, pair.find('='))] = pair.substr(pair.find('=') + 1);
      }
    }
    xnet::HttpRequest r{.method = method, .url = capture.Url() + "/"};
    if (!params.empty()) r.url += "?" + CanonicalQuery(params);
    while (std::getline(request, line) && !line.empty()) {
      const size_t colon = line.find(':');
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    r.headers.emplace_back("X-Amz-Date", "20150830T123600Z");
    const json& c = context["credentials"];
    Sign(r, context["region"].get<std::string>(), context["service"].get<std::string>(),
         Credentials{.accessKeyId = c["access_key_id"],
                     .secretAccessKey = c["secret_access_key"],
                     .sessionToken = c.value("token", "")});
    xnet::HttpReply reply = xnet::Do(r);
    ASSERT_TRUE(reply.status) << reply.status.error().Message();

    const std::string published = readFile(dir / "header-signed-request.txt");
    const size_t at = published.find("Authorization:");
    ASSERT_NE(at, std::string::npos);
    const std::string expected = published.substr(at + 14, published.find('\n', at) - at - 14);
    EXPECT_EQ(capture.Authorization(), expected);
  }
}

// The fake's own signature check, which every other suite relies on, agrees with a published
// answer.
TEST(SigV4Test, FakeComputesThePublishedSignature) {
  const std::string canonical =
      "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(FakeAws::SignatureFor("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", canonical, "20150830T123600Z",
                                  "20150830/us-east-1/service/aws4_request"),
            "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31");
}

TEST(SigV4Test, CanonicalQuerySortsAndEncodes) {
  EXPECT_EQ(CanonicalQuery({{"b", "2"}, {"A", "1 /+"}, {"a~", "é"}}), "A=1%20%2F%2B&a~=%C3%A9&b=2");
  EXPECT_EQ(CanonicalQuery({}), "");
}

}  // namespace
}  // namespace aws
