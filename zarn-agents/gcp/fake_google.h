// For tests and benchmarks: a fake of Google's token endpoint, metadata server and Cloud
// Monitoring on loopback, with a test service-account key of its own.
//
//   gcp::FakeGoogle google(clock);
//   google.AddDescriptor({"cloudsql.googleapis.com/database/up", "1", "INT64", "GAUGE"});
//   google.SetSeries([](const std::string& type, int64_t start, int64_t end) { ... });
//   std::string keyFile = google.WriteKeyFile(dir);
//   gcp::Endpoints endpoints = google.Endpoints();
//
// The token endpoint checks each assertion as the real one does: RS256 signature against the
// test key's public half, issuer, audience, scope, and issue and expiry times on `clock`. The
// monitoring routes want a token it issued that has not expired on `clock`. Answers come in
// pages; the fake can fail, throttle and answer late on request.
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/loopback_http.h"
#include "zarn-agents/gcp/auth.h"
#include "zarn-agents/gcp/monitoring.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/task/clock.h"

namespace gcp {

class FakeGoogle {
 public:
  using json = nlohmann::json;
  // SeriesFn answers a time-series query for `type` over [start, end] (Unix seconds) with the
  // "timeSeries" array of the answer.
  using SeriesFn = std::function<json(const std::string& type, int64_t start, int64_t end)>;

  static constexpr std::string_view kProject = "fake-project";
  static constexpr std::string_view kRefreshToken = "1//fake-refresh-token";
  static constexpr std::string_view kEmail = "agent@fake-project.iam.gserviceaccount.com";

  explicit FakeGoogle(task::Clock& clock) : clock_(clock), key_(EVP_RSA_gen(2048)) {
    httplib::Server& server = http_.Server();
    server.set_keep_alive_max_count(1);
    server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      std::optional<Failure> f = takeFailure();
      if (f && f->delay.count() > 0) std::this_thread::sleep_for(f->delay);
      if (!f || f->status == 0) return httplib::Server::HandlerResponse::Unhandled;
      res.status = f->status;
      res.set_content(json{{"error", {{"code", f->status}, {"message", f->message}, {"status", f->apiStatus}}}}.dump(),
                      "application/json");
      return httplib::Server::HandlerResponse::Handled;
    });
    server.Post("/token", [this](const httplib::Request& req, httplib::Response& res) { token(req, res); });
    server.Get(R"(/computeMetadata/v1/(.*))",
               [this](const httplib::Request& req, httplib::Response& res) { metadata(req, res); });
    server.Get(R"(/v3/projects/([^/]+)/metricDescriptors)",
               [this](const httplib::Request& req, httplib::Response& res) {
                 if (authorised(req, res)) descriptors(req, res);
               });
    server.Get(R"(/v3/projects/([^/]+)/timeSeries)", [this](const httplib::Request& req, httplib::Response& res) {
      if (authorised(req, res)) series(req, res);
    });
    http_.Start();
  }
  ~FakeGoogle() {
    http_.Stop();
    EVP_PKEY_free(key_);
  }

  std::string Url() const { return http_.URL(); }

  gcp::Endpoints Endpoints() const {
    return {.monitoring = Url(), .token = "", .metadata = Url()};
  }

  // WriteKeyFile writes the test key, with `changes` merged in, as the service-account key file
  // `name` in `dir`, and returns its path.
  std::string WriteKeyFile(const std::filesystem::path& dir, json changes = json::object(),
                           const std::string& name = "key.json") const {
    json key = {{"type", "service_account"},       {"project_id", kProject},
                {"private_key_id", "k1"},          {"private_key", privatePem()},
                {"client_email", kEmail},          {"token_uri", Url() + "/token"}};
    key.merge_patch(changes);
    std::string path = (dir / name).string();
    std::ofstream(path) << key.dump();
    return path;
  }

  // WriteUserFile writes a user's credentials, as gcloud writes them, whose refresh token the
  // token endpoint takes, as `name` in `dir`, and returns its path.
  std::string WriteUserFile(const std::filesystem::path& dir, const std::string& name) const {
    json user = {{"type", "authorized_user"},
                 {"client_id", "fake-client"},
                 {"client_secret", "fake-client-secret"},
                 {"refresh_token", std::string(kRefreshToken)},
                 {"quota_project_id", kProject},
                 {"token_uri", Url() + "/token"}};
    std::string path = (dir / name).string();
    std::ofstream(path) << user.dump();
    return path;
  }

  std::string PrivatePem() const { return privatePem(); }

  void AddDescriptor(const MetricDescriptor& d) {
    base::MutexLock lock(mu_);
    descriptors_.push_back(d);
  }
  void SetSeries(SeriesFn fn) {
    base::MutexLock lock(mu_);
    series_ = std::move(fn);
  }
  // SetTokenLifetime: how long the tokens issued from now on live.
  void SetTokenLifetime(std::chrono::seconds lifetime) { lifetime_ = lifetime; }
  void SetInstanceName(std::string name) {
    base::MutexLock lock(mu_);
    instanceName_ = std::move(name);
  }

  // FailNext makes the next `count` requests (any route) answer `status` with the API status
  // name `apiStatus`, after `delay`. A status of 0 only delays them.
  void FailNext(int count, int status, std::string apiStatus = "UNAVAILABLE",
                std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    base::MutexLock lock(mu_);
    for (int i = 0; i < count; ++i) failures_.push_back({status, std::move(apiStatus), "injected failure", delay});
  }

  int TokensIssued() const { return tokensIssued_; }
  int Unauthorised() const { return unauthorised_; }
  int SeriesQueries() const { return seriesQueries_; }
  // AssertionErrors lists why assertions were refused.
  std::vector<std::string> AssertionErrors() const {
    base::MutexLock lock(mu_);
    return assertionErrors_;
  }

 private:
  struct Failure {
    int status;
    std::string apiStatus;
    std::string message;
    std::chrono::milliseconds delay;
  };

  static constexpr size_t kDescriptorsPerPage = 2;

  std::optional<Failure> takeFailure() {
    base::MutexLock lock(mu_);
    if (failures_.empty()) return std::nullopt;
    Failure f = failures_.front();
    failures_.erase(failures_.begin());
    return f;
  }

  int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  }

  std::string privatePem() const {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
  }

  static std::string fromBase64Url(std::string s) {
    for (char& c : s) {
      if (c == '-') c = '+';
      if (c == '_') c = '/';
    }
    while (s.size() % 4) s += '=';
    std::string out(s.size(), '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    if (n < 0) return "";
    out.resize(static_cast<size_t>(n));
    while (!s.empty() && s.back() == '=') {  // EVP_DecodeBlock counts padding as zero bytes
      s.pop_back();
      out.pop_back();
    }
    return out;
  }

  // checkAssertion returns why the assertion is refused, or "" when it is good.
  std::string checkAssertion(const std::string& jwt) const {
    const size_t a = jwt.find('.'), b = jwt.rfind('.');
    if (a == std::string::npos || a == b) return "not three parts";
    const std::string input = jwt.substr(0, b), signature = fromBase64Url(jwt.substr(b + 1));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_) != 1 ||
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                         reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
      return "bad signature";
    }
    json header = json::parse(fromBase64Url(jwt.substr(0, a)), nullptr, false);
    json claims = json::parse(fromBase64Url(jwt.substr(a + 1, b - a - 1)), nullptr, false);
    if (header.value("alg", "") != "RS256") return "alg";
    if (claims.value("iss", "") != kEmail) return "iss";
    if (claims.value("aud", "") != Url() + "/token") return "aud";
    if (claims.value("scope", "") != kMonitoringReadScope) return "scope";
    const int64_t iat = claims.value("iat", int64_t{0}), exp = claims.value("exp", int64_t{0});
    if (std::abs(iat - now()) > 60) return "iat";
    if (exp <= now() || exp - iat > 3600) return "exp";
    return "";
  }

  void token(const httplib::Request& req, httplib::Response& res) {
    std::string why;
    if (req.get_param_value("grant_type") == "refresh_token") {
      if (req.get_param_value("client_id") != "fake-client" ||
          req.get_param_value("client_secret") != "fake-client-secret" ||
          req.get_param_value("refresh_token") != kRefreshToken) {
        why = "refresh_token";
      }
    } else if (req.get_param_value("grant_type") != "urn:ietf:params:oauth:grant-type:jwt-bearer") {
      why = "grant_type";
    } else {
      why = checkAssertion(req.get_param_value("assertion"));
    }
    if (!why.empty()) {
      base::MutexLock lock(mu_);
      assertionErrors_.push_back(why);
      res.status = 400;
      res.set_content(json{{"error", "invalid_grant"}, {"error_description", "refused: " + why}}.dump(),
                      "application/json");
      return;
    }
    res.set_content(json{{"access_token", issue()}, {"expires_in", lifetime_.load().count()}, {"token_type", "Bearer"}}
                        .dump(),
                    "application/json");
  }

  std::string issue() {
    base::MutexLock lock(mu_);
    std::string t = fmt::format("ya29.fake-token-{}", ++tokensIssued_);
    tokens_[t] = now() + lifetime_.load().count();
    return t;
  }

  void metadata(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Metadata-Flavor") != "Google") {
      res.status = 403;
      return;
    }
    const std::string path = req.matches[1];
    if (path == "project/project-id") {
      res.set_content(std::string(kProject), "text/plain");
    } else if (path == "instance/name") {
      base::MutexLock lock(mu_);
      res.set_content(instanceName_, "text/plain");
    } else if (path == "instance/service-accounts/default/token") {
      res.set_content(json{{"access_token", issue()}, {"expires_in", lifetime_.load().count()}}.dump(),
                      "application/json");
    } else {
      res.status = 404;
    }
  }

  bool authorised(const httplib::Request& req, httplib::Response& res) {
    const std::string auth = req.get_header_value("Authorization");
    base::MutexLock lock(mu_);
    auto it = auth.starts_with("Bearer ") ? tokens_.find(auth.substr(7)) : tokens_.end();
    if (it != tokens_.end() && it->second > now()) return true;
    ++unauthorised_;
    res.status = 401;
    res.set_content(R"({"error":{"code":401,"message":"bad token","status":"UNAUTHENTICATED"}})", "application/json");
    return false;
  }

  // page answers items [from, from + perPage) of `all` under `key`, with the next page's token.
  static void page(const httplib::Request& req, httplib::Response& res, const char* key, const json& all,
                   size_t perPage) {
    const size_t from = req.has_param("pageToken") ? std::stoul(req.get_param_value("pageToken")) : 0;
    json out = {{key, json::array()}};
    for (size_t i = from; i < all.size() && i < from + perPage; ++i) out[key].push_back(all[i]);
    if (from + perPage < all.size()) out["nextPageToken"] = std::to_string(from + perPage);
    res.set_content(out.dump(), "application/json");
  }

  void descriptors(const httplib::Request& req, httplib::Response& res) {
    // filter: metric.type=starts_with("<prefix>")
    const std::string filter = req.get_param_value("filter");
    const size_t q = filter.find('"');
    const std::string prefix = q == std::string::npos ? "" : filter.substr(q + 1, filter.rfind('"') - q - 1);
    json all = json::array();
    base::MutexLock lock(mu_);
    for (const MetricDescriptor& d : descriptors_) {
      if (d.type.starts_with(prefix)) {
        all.push_back({{"type", d.type}, {"unit", d.unit}, {"valueType", d.valueType}, {"metricKind", d.metricKind}});
      }
    }
    page(req, res, "metricDescriptors", all, kDescriptorsPerPage);
  }

  void series(const httplib::Request& req, httplib::Response& res) {
    ++seriesQueries_;
    const std::string filter = req.get_param_value("filter");
    const size_t q = filter.find('"');
    const std::string type = filter.substr(q + 1, filter.find('"', q + 1) - q - 1);
    auto start = ParseTimestamp(req.get_param_value("interval.startTime"));
    auto end = ParseTimestamp(req.get_param_value("interval.endTime"));
    SeriesFn fn;
    {
      base::MutexLock lock(mu_);
      fn = series_;
    }
    if (!start || !end || !fn) {
      res.status = 400;
      res.set_content(R"({"error":{"code":400,"message":"bad query","status":"INVALID_ARGUMENT"}})",
                      "application/json");
      return;
    }
    page(req, res, "timeSeries", fn(type, *start / 1'000'000'000, *end / 1'000'000'000), 1);
  }

  task::Clock& clock_;
  EVP_PKEY* const key_;
  testsupport::LoopbackHttp http_;
  std::atomic<std::chrono::seconds> lifetime_{std::chrono::seconds(3600)};
  std::atomic<int> tokensIssued_ = 0;
  std::atomic<int> unauthorised_ = 0;
  std::atomic<int> seriesQueries_ = 0;

  mutable base::Mutex mu_;
  std::vector<MetricDescriptor> descriptors_ GUARDED_BY(mu_);
  SeriesFn series_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> tokens_ GUARDED_BY(mu_);  // token -> expiry
  std::vector<Failure> failures_ GUARDED_BY(mu_);
  std::vector<std::string> assertionErrors_ GUARDED_BY(mu_);
  std::string instanceName_ GUARDED_BY(mu_) = "fake-instance";
};

}  // namespace gcp
