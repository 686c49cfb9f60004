// For tests: a fake of the AWS services the agent calls, on loopback, behind the endpoint
// overrides. It checks every signed request's SigV4 signature with its own known keys and
// answers like the services: the instance metadata service (IMDSv2 tokens, IMDSv1 on request),
// STS, RDS, CloudWatch, CloudWatch Logs, EC2 and SSM, with pages, throttling and expiring
// instance-role credentials on request.
//
//   aws::FakeAws fake;
//   fake.PointEnvironmentHere();               // AWS_ENDPOINT_URL, metadata endpoint, keys
//   fake.AddInstance({.id = "db1", .instanceClass = "db.r5.large"});
//   ... code under test ...
//   EXPECT_EQ(fake.BadSignatures(), 0);
#pragma once

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tests/support/loopback_http.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/base/strings.h"

namespace aws {

// Runs an in-process HTTP server whose handlers answer from tables that a test fills through the
// setters. A POST goes to service(), which picks the protocol, has checkSignature() recompute the
// signature, records the call, lets injected() answer in place of the real handler, and then
// builds the XML or JSON answer. Metadata requests go to imdsToken() and imds(). Handlers run on
// server threads while the test calls the public methods, so the tables are guarded by mu_ and the
// single switches and counters are atomic. Point the environment at the fake before the code under
// test reads it.
class FakeAws {
 public:
  using json = nlohmann::json;
  using Params = std::map<std::string, std::string>;

  // The one long-term key the fake knows. checkSignature() takes it only when no session token is
  // sent; temporary keys are looked up in roleKeys_ instead.
  static constexpr std::string_view kAccessKey = "AKIDFAKEEXAMPLE";
  static constexpr std::string_view kSecretKey = "fake/Secret+Key/EXAMPLEKEY";
  static constexpr std::string_view kAccount = "123456789012";
  static constexpr std::string_view kRole = "agent-role";
  // webIdentity() compares the sent token with this exactly, so a test's token file has to yield
  // this text and nothing more.
  static constexpr std::string_view kWebToken = "fake-web-identity-token";

  struct Instance {
    std::string id{};
    std::string instanceClass = "db.r5.large";
    std::string engine = "mysql";
    std::string engineVersion = "8.0.35";
    // When empty, describeInstances() leaves the element out altogether instead of sending an
    // empty one.
    std::string monitoringArn{};  // enhanced monitoring's resource name, "" when off
    int monitoringInterval = 0;
  };
  struct Cluster {
    std::string id{};
    std::string engine = "aurora-mysql";
    std::string engineVersion = "8.0.mysql_aurora.3.05.2";
    bool multiAz = false;
  };
  struct Metric {
    std::string ns{};
    std::string name{};
    std::vector<std::pair<std::string, std::string>> dimensions{};
  };
  struct LogFile {
    std::string name{};
    // Compared with the request's FileLastWritten, so it must be in the same unit, milliseconds
    // since the epoch.
    int64_t lastWrittenMs = 0;
    std::string data{};
  };
  // StatsFn answers GetMetricStatistics for a metric with the "member" elements of its
  // Datapoints, as XML text.
  using StatsFn = std::function<std::string(const Params& request)>;

  // Routes are registered before Start() so that no request can arrive ahead of its handler. The
  // handlers capture `this`, so the object has to stay where it is for as long as the server runs.
  FakeAws() {
    httplib::Server& server = http_.Server();
    // One request per connection: no client can hold a server thread with an idle kept-alive
    // connection.
    server.set_keep_alive_max_count(1);
    server.Put("/latest/api/token",
               [this](const httplib::Request& req, httplib::Response& res) { imdsToken(req, res); });
    // The captured part after "/latest/" is what imds() sees as its path, for example
    // "meta-data/instance-id".
    server.Get(R"(/latest/(.*))", [this](const httplib::Request& req, httplib::Response& res) { imds(req, res); });
    server.Post("/", [this](const httplib::Request& req, httplib::Response& res) { service(req, res); });
    http_.Start();
  }
  // http_ is the first member and so is destroyed last, after the tables its handlers use. The
  // server is therefore stopped here, while they all still exist.
  ~FakeAws() { http_.Stop(); }

  std::string Url() const { return http_.URL(); }

  // PointEnvironmentHere points every service and the metadata service at the fake and, unless
  // `withKeys` is false, puts the fake's long-term keys in the environment.
  void PointEnvironmentHere(bool withKeys = true) const {
    // setenv is not safe against other threads reading the environment, so this belongs before any
    // thread that calls getenv is started. The changes stay in the process after the fake is gone.
    setenv("AWS_ENDPOINT_URL", Url().c_str(), 1);
    setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", Url().c_str(), 1);
    setenv("AWS_REGION", "eu-west-1", 1);
    // Credentials settings of the machine running the test are removed, so that they cannot win
    // over the fake's. This runs before the keys are set below, since the list includes those same
    // two variables.
    for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_ACCESS_KEY",
                          "AWS_SECRET_KEY", "AWS_SHARED_CREDENTIALS_FILE", "AWS_WEB_IDENTITY_TOKEN_FILE",
                          "AWS_ROLE_ARN", "AWS_PROFILE", "AWS_EC2_METADATA_DISABLED"}) {
      unsetenv(v);
    }
    // With AWS_SHARED_CREDENTIALS_FILE unset, the shared file is looked for under HOME; a
    // directory that does not exist keeps a developer's own file out of the test.
    setenv("HOME", "/nonexistent", 1);
    // Without keys the environment holds no credentials at all, which leaves the metadata service,
    // or a web identity the test sets up after this call.
    if (withKeys) {
      setenv("AWS_ACCESS_KEY_ID", std::string(kAccessKey).c_str(), 1);
      setenv("AWS_SECRET_ACCESS_KEY", std::string(kSecretKey).c_str(), 1);
    }
  }

  // Setup.
  void AddInstance(Instance i) {
    locked([&] { instances_.push_back(std::move(i)); });
  }
  void AddCluster(Cluster c) {
    locked([&] { clusters_.push_back(std::move(c)); });
  }
  // Replaces the whole tag list of `arn`. A resource is known to ListTagsForResource only once
  // this was called for it, even if with an empty list.
  void SetTags(const std::string& arn, std::vector<std::pair<std::string, std::string>> tags) {
    locked([&] { rdsTags_[arn] = std::move(tags); });
  }
  void SetEc2Tags(const std::string& instanceId, std::vector<std::pair<std::string, std::string>> tags) {
    locked([&] { ec2Tags_[instanceId] = std::move(tags); });
  }
  void AddMetric(Metric m) {
    locked([&] { metrics_.push_back(std::move(m)); });
  }
  // Replaces the function for all metrics; it gets the request's parameters and can tell metrics
  // apart by MetricName or the dimensions.
  void SetStats(StatsFn fn) {
    locked([&] { stats_ = std::move(fn); });
  }
  void SetLogFiles(std::vector<LogFile> files) {
    locked([&] { logFiles_ = std::move(files); });
  }
  // Changes only files already given to SetLogFiles; an unknown name is ignored. Data is appended,
  // never rewritten, so markers handed out earlier still point at the same bytes.
  void AppendToLog(const std::string& name, const std::string& data, int64_t lastWrittenMs) {
    locked([&] {
      for (LogFile& f : logFiles_) {
        if (f.name == name) {
          f.data += data;
          f.lastWrittenMs = lastWrittenMs;
        }
      }
    });
  }
  // AddLogEvent adds an event to the "RDSOSMetrics" stream `stream`.
  void AddLogEvent(const std::string& stream, int64_t timestampMs, std::string message) {
    // Events are kept in the order they are added and not sorted by timestamp, so add them oldest
    // first.
    locked([&] { logEvents_[stream].push_back({timestampMs, std::move(message)}); });
  }
  void SetParameter(const std::string& name, const std::string& value) {
    locked([&] { parameters_[name] = value; });
  }
  // Until this is called identity_ is null and imds() answers 404 for the document.
  void SetIdentityDocument(json doc) {
    locked([&] { identity_ = std::move(doc); });
  }
  // UseImdsV1Only makes the metadata service refuse session tokens with 405, as one with
  // IMDSv2 switched off answers, and serve requests without a token.
  void UseImdsV1Only() { imdsV1Only_ = true; }
  // StallImdsTokens makes token requests get their answer only after `delay` (as beyond the
  // token's hop limit, where it never comes), while reads without a token are still answered.
  void StallImdsTokens(std::chrono::milliseconds delay) { imdsTokenStall_ = delay; }
  // SetCredentialLifetime: how long the instance-role credentials issued from now on live.
  void SetCredentialLifetime(std::chrono::seconds s) { lifetime_ = s; }
  // ExpireRoleCredentials makes every instance-role credential issued so far expired.
  void ExpireRoleCredentials() {
    // roleKeys_ is kept on purpose: a request with an old key is then still recognised and gets
    // ExpiredToken, where an unknown key would get InvalidClientTokenId.
    locked([&] { liveTokens_.clear(); });
  }
  // Throttle makes the next `count` calls of `action` answer as throttled, asking for a wait of
  // `retryAfter` seconds when it is set.
  void Throttle(const std::string& action, int count, std::optional<int> retryAfter = std::nullopt) {
    // Replaces an earlier count for the same action instead of adding to it. With a count of 2,
    // two calls are refused and the third is handled normally.
    locked([&] { throttled_[action] = {count, retryAfter}; });
  }
  // FailNext makes the next `count` calls of `action` answer with `status` and service error `code`.
  void FailNext(const std::string& action, int count, int status, std::string code,
                std::string message = "injected failure") {
    // Shares failures_ with AnswerNext, so for one action the later of the two calls replaces the
    // earlier. Throttling set for the same action is used up first.
    locked([&] { failures_[action] = {count, status, std::move(code), std::move(message)}; });
  }
  // AnswerNext makes the next `count` calls of `action` answer 200 with `body` as it stands.
  void AnswerNext(const std::string& action, int count, std::string body) {
    // Goes through the failure table with `raw` set, which makes injected() send the body
    // unchanged and ignore the code and message.
    locked([&] { failures_[action] = {count, 200, {}, {}, std::move(body)}; });
  }
  // TruncateNextPortion cuts the data of the next log download to `bytes`, followed by the
  // service's truncation notice; the marker stays where the whole answer would end.
  void TruncateNextPortion(size_t bytes) { truncateAt_ = static_cast<int64_t>(bytes); }
  // Page sizes of the paged answers.
  void SetPageSize(size_t n) { pageSize_ = n; }

  // Observations.
  int BadSignatures() const { return badSignatures_; }
  // For the JSON services `action` is the operation without its prefix, such as "GetLogEvents".
  // Throttled and failed calls count too, since they are recorded before injected() runs; requests
  // refused by checkSignature() do not.
  int Calls(const std::string& action) const {
    base::MutexLock lock(mu_);
    auto it = calls_.find(action);
    return it == calls_.end() ? 0 : it->second;
  }
  // Copies of the parameters in order of arrival. Web identity exchanges are counted in Calls()
  // but are not recorded here.
  std::vector<Params> Requests(const std::string& action) const {
    base::MutexLock lock(mu_);
    std::vector<Params> out;
    for (const auto& [a, p] : requests_) {
      if (a == action) out.push_back(p);
    }
    return out;
  }
  // Goes up with each read of the role's credentials and each web identity exchange, so it shows
  // whether a client reused its cached credentials or fetched new ones.
  int RoleCredentialsIssued() const { return issued_; }
  int ImdsTokens() const { return imdsTokens_; }

  // SignatureFor computes the SigV4 signature of a request as the services do; for the fake's
  // own check and for tests that know the answer.
  static std::string SignatureFor(std::string_view secret, const std::string& canonicalRequest,
                                  const std::string& amzDate, const std::string& scope) {
    // The signing key starts from the first eight characters of the request time, the day, and not
    // from the scope's own date part. A scope of another day therefore gives a different signature
    // through the string to sign.
    const std::string date = amzDate.substr(0, 8);
    // Each HMAC result is the key of the next step, for the region, the service and "aws4_request"
    // in turn. The raw bytes are passed on; only the final signature is turned into hex.
    std::string key = hmac("AWS4" + std::string(secret), date);
    std::istringstream parts(scope);
    std::string part{};
    // The day is already in the key, so the first part of the scope is read and dropped before the
    // loop.
    std::getline(parts, part, '/');  // the date again
    while (std::getline(parts, part, '/')) key = hmac(key, part);
    const std::string toSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + hex(sha256(canonicalRequest));
    return hex(hmac(key, toSign));
  }

 private:
  struct Throttling {
    int count;
    std::optional<int> retryAfter{};
  };
  // Either a service error made of status, code and message, or, when `raw` is set, a whole answer
  // body. `count` is how many more calls it applies to; at 0 the entry stays in the table but has
  // no effect.
  struct Failure {
    int count;
    int status;
    std::string code{};
    std::string message{};
    std::optional<std::string> raw{};  // the whole answer, instead of a service error
  };
  struct LogEvent {
    int64_t ts;
    std::string message{};
  };

  // Runs `f` with mu_ held. Do not call it, or a method that uses it, from code that already holds
  // mu_.
  template <class F>
  void locked(F f) {
    base::MutexLock lock(mu_);
    f();
  }

  // Returns the 32 raw digest bytes, zero bytes included, in a string; pass it through hex() for
  // text.
  static std::string sha256(const std::string& data) {
    unsigned char out[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
    return std::string(reinterpret_cast<char*>(out), sizeof out);
  }
  // Both key and result are raw bytes. Sizes are passed explicitly because a derived key can
  // contain zero bytes.
  static std::string hmac(const std::string& key, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
         data.size(), out, &n);
    return std::string(reinterpret_cast<char*>(out), n);
  }
  static std::string hex(const std::string& bytes) {
    std::string out{};
    // The loop variable is unsigned so that a byte above 127 is formatted as a number from 0 to
    // 255, two digits each: byte 10 gives "0a".
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
  }
  // Undoes form encoding: "a%2Fb+c" becomes "a/b c". A percent sign without two characters after
  // it is kept as it stands.
  static std::string decode(const std::string& s) {
    std::string out{};
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '%' && i + 2 < s.size()) {
        out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        out += s[i] == '+' ? ' ' : s[i];
      }
    }
    return out;
  }
  static Params parseForm(const std::string& body) {
    Params p;
    std::istringstream in(body);
    std::string pair{};
    while (std::getline(in, pair, '&')) {
      const size_t eq = pair.find('=');
      // A pair without "=" becomes a key with an empty value, since substr(0, npos) is the whole
      // pair. Splitting comes before decoding, so an encoded "&" or "=" inside a value does no
      // harm. If a key is repeated, the last value wins.
      p[decode(pair.substr(0, eq))] = eq == std::string::npos ? "" : decode(pair.substr(eq + 1));
    }
    return p;
  }
  // Escapes what matters in element text. Quotes are left alone, so the result is not meant for
  // attribute values.
  static std::string esc(const std::string& s) {
    std::string out{};
    for (char c : s) {
      switch (c) {
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '&':
          out += "&amp;";
          break;
        default:
          out += c;
      }
    }
    return out;
  }

  // checkSignature returns the signing service when the request is signed with a known key
  // and a live token, else answers the refusal and returns "".
  std::string checkSignature(const httplib::Request& req, httplib::Response& res) {
    // The header has three parts in a fixed order: Credential, SignedHeaders and Signature,
    // separated by a comma and one space. Another layout is refused as unauthenticated.
    const std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "AWS4-HMAC-SHA256 Credential=";
    const size_t sh = auth.find(", SignedHeaders="), sg = auth.find(", Signature=");
    if (auth.rfind(prefix, 0) != 0 || sh == std::string::npos || sg == std::string::npos) {
      return refuse(res, 403, "MissingAuthenticationToken", "Request is missing Authentication Token");
    }
    const std::string credential = auth.substr(prefix.size(), sh - prefix.size());
    // 16 and 12 are the lengths of ", SignedHeaders=" and ", Signature=", which are skipped to
    // reach the values.
    const std::string signedHeaders = auth.substr(sh + 16, sg - sh - 16), signature = auth.substr(sg + 12);
    const size_t slash = credential.find('/');
    // The credential is the key ID followed by the scope, as in
    // "key/day/eu-west-1/rds/aws4_request". It is split at the first slash only, so the scope
    // stays whole for the string to sign.
    const std::string keyId = credential.substr(0, slash), scope = credential.substr(slash + 1);
    std::string secret{};
    const std::string token = req.get_header_value("X-Amz-Security-Token");
    {
      base::MutexLock lock(mu_);
      // The long-term key must come without a session token, and a temporary key must come with
      // the very token it was issued with. In any other combination `secret` stays empty and the
      // request is refused below.
      if (keyId == kAccessKey && token.empty()) {
        secret = kSecretKey;
      } else if (auto it = roleKeys_.find(keyId); it != roleKeys_.end() && it->second.first == token) {
        // The key and token belong together but the token is no longer live. This gets its own
        // error code so that a client can tell that it should fetch new credentials.
        if (!liveTokens_.contains(token)) {
          return refuse(res, 400, "ExpiredToken", "The security token included in the request is expired");
        }
        secret = it->second.second;
      }
    }
    if (secret.empty())
      return refuse(res, 403, "InvalidClientTokenId", "The security token included in the request is invalid.");
    // Rebuilds the header block from the names the client says it signed, in the client's order,
    // with the values that really arrived. A header changed on the way, or signed with another
    // value, changes the result.
    std::string canonicalHeaders{};
    std::istringstream names(signedHeaders);
    std::string name{};
    bool hasDate = false, hasToken = false;
    while (std::getline(names, name, ';')) {
      hasDate |= name == "x-amz-date";
      hasToken |= name == "x-amz-security-token";
      canonicalHeaders += name + ":" + std::string(base::Trim(req.get_header_value(name.c_str()), " ")) + "\n";
    }
    // The time must be among the signed headers, and so must the session token if one was sent;
    // otherwise they could be altered without changing the signature.
    if (!hasDate || (!token.empty() && !hasToken)) return refuse(res, 403, "IncompleteSignature", "unsigned headers");
    // The empty line after the path is the query string, as parameters travel in the body. The
    // body hash is computed from the bytes received and not taken from a header, so it also shows
    // a body that differs from the signed one.
    const std::string canonical =
        req.method + "\n" + req.path + "\n\n" + canonicalHeaders + "\n" + signedHeaders + "\n" + hex(sha256(req.body));
    if (SignatureFor(secret, canonical, req.get_header_value("X-Amz-Date"), scope) != signature) {
      ++badSignatures_;
      return refuse(res, 403, "SignatureDoesNotMatch", "The request signature we calculated does not match");
    }
    std::vector<std::string> s;
    std::istringstream sp(scope);
    for (std::string piece; std::getline(sp, piece, '/');) s.push_back(piece);
    // The scope is day, region, service and terminator, so index 2 is the service name, such as
    // "rds". service() uses it to choose among the handlers.
    return s.size() == 4 ? s[2] : "";
  }

  // Writes the error in the protocol that json_ names, so service() must have set json_ for this
  // request first. It takes no lock, which lets callers hold mu_. The empty string it returns lets
  // checkSignature() refuse and return in one statement.
  std::string refuse(httplib::Response& res, int status, const std::string& code, const std::string& message,
                     std::optional<int> retryAfter = std::nullopt) {
    res.status = status;
    if (retryAfter) res.set_header("Retry-After", std::to_string(*retryAfter));
    if (json_) {
      res.set_content(json{{"__type", "com.amazonaws#" + code}, {"message", message}}.dump(),
                      "application/x-amz-json-1.1");
    } else {
      res.set_content(fmt::format("<ErrorResponse><Error><Type>Sender</Type><Code>{}</Code><Message>{}</Message>"
                                  "</Error><RequestId>fake-request</RequestId></ErrorResponse>",
                                  code, esc(message)),
                      "text/xml");
    }
    return "";
  }

  // injected answers a throttled or failing action; true when it did.
  bool injected(const std::string& action, httplib::Response& res) {
    // Held for the whole method, so that two concurrent calls cannot both use up the last
    // remaining count.
    base::MutexLock lock(mu_);
    // Throttling comes before failures: with both set for an action, the throttled count runs down
    // to 0 before the first failure is given.
    if (auto it = throttled_.find(action); it != throttled_.end() && it->second.count > 0) {
      --it->second.count;
      const bool json = action.find('.') != std::string::npos;
      refuse(res, json ? 400 : 400, json ? "ThrottlingException" : "Throttling", "Rate exceeded",
             it->second.retryAfter);
      return true;
    }
    if (auto it = failures_.find(action); it != failures_.end() && it->second.count > 0) {
      --it->second.count;
      if (it->second.raw) {
        res.status = it->second.status;
        res.set_content(*it->second.raw, "application/x-amz-json-1.1");
        return true;
      }
      refuse(res, it->second.status, it->second.code, it->second.message);
      return true;
    }
    return false;
  }

  void service(const httplib::Request& req, httplib::Response& res) {
    const std::string target = req.get_header_value("X-Amz-Target");
    // Requests of the JSON protocol name their operation in X-Amz-Target, the others in the form's
    // Action field. This is set before anything can be refused, because refuse() reads it, and
    // anew for each request, because server threads are reused.
    json_ = !target.empty();
    // The web identity exchange is how a client without keys gets some, so it is the one call
    // accepted unsigned. Other unsigned requests go on to checkSignature() and are refused there.
    if (!req.has_header("Authorization")) {
      const Params p = parseForm(req.body);
      if (p.contains("Action") && p.at("Action") == "AssumeRoleWithWebIdentity") return webIdentity(p, res);
    }
    const std::string svc = checkSignature(req, res);
    if (svc.empty()) return;
    if (json_) {
      // The operation is what follows the dot: "Logs.GetLogEvents" gives "GetLogEvents". Without a
      // dot, find() gives npos, adding 1 wraps to 0, and the whole name is used.
      const std::string op = target.substr(target.find('.') + 1);
      // The last argument turns exceptions off: bad JSON gives a discarded value that is not an
      // object, and the call is recorded without parameters.
      json body = json::parse(req.body, nullptr, false);
      {
        base::MutexLock lock(mu_);
        ++calls_[op];
        Params p;
        if (body.is_object()) {
          // Strings are stored without quotes and other values as their JSON text, so a limit of
          // 50 can be compared with "50" in a test.
          for (auto& [k, v] : body.items()) p[k] = v.is_string() ? v.get<std::string>() : v.dump();
        }
        requests_.emplace_back(op, p);
      }
      // Comes after the call is recorded, so that a test can count a client's retries.
      if (injected(op, res)) return;
      if (svc == "ssm" && op == "GetParametersByPath") return reply(res, parametersByPath(body));
      if (svc == "logs" && op == "GetLogEvents") return reply(res, logEvents(body));
      refuse(res, 400, "UnknownOperationException", op);
      return;
    }
    // The XML services follow the same order as the JSON ones: record, inject, then answer. The
    // lock is released before the handlers run because they take mu_ themselves.
    const Params p = parseForm(req.body);
    const std::string action = p.contains("Action") ? p.at("Action") : "";
    {
      base::MutexLock lock(mu_);
      ++calls_[action];
      requests_.emplace_back(action, p);
    }
    if (injected(action, res)) return;
    std::string result{};
    if (svc == "rds" && action == "DescribeDBInstances")
      result = describeInstances(p);
    else if (svc == "rds" && action == "DescribeDBClusters")
      result = describeClusters(p);
    else if (svc == "rds" && action == "ListTagsForResource")
      result = listRdsTags(p);
    else if (svc == "rds" && action == "DescribeDBLogFiles")
      result = describeLogFiles(p);
    else if (svc == "rds" && action == "DownloadDBLogFilePortion")
      result = downloadPortion(p);
    else if (svc == "monitoring" && action == "ListMetrics")
      result = listMetrics(p);
    else if (svc == "monitoring" && action == "GetMetricStatistics")
      result = metricStatistics(p);
    else if (svc == "ec2" && action == "DescribeTags")
      result = describeEc2Tags(p);
    else if (svc == "sts" && action == "GetCallerIdentity") {
      result = fmt::format("<Arn>arn:aws:iam::{}:user/agent</Arn><UserId>AIDAFAKE</UserId><Account>{}</Account>",
                           kAccount, kAccount);
    } else {
      refuse(res, 400, "InvalidAction", "unknown action " + action + " of " + svc);
      return;
    }
    // Successful results begin with an XML element, so a leading "!" cannot be mistaken for one.
    // "!404 DBInstanceNotFound DBInstance db1 not found." splits into the status 404, the code
    // DBInstanceNotFound and the rest of the line as the message.
    if (result.starts_with("!")) {  // an error chosen by the handler: "!status code message"
      std::istringstream in(result.substr(1));
      int status = 400;
      std::string code, message;
      in >> status >> code;
      std::getline(in, message);
      refuse(res, status, code, std::string(base::Trim(message, " ")));
      return;
    }
    res.set_content(
        fmt::format("<{0}Response xmlns=\"https://fake.example/doc/\"><{0}Result>{1}</{0}Result>"
                    "<ResponseMetadata><RequestId>fake-request</RequestId></ResponseMetadata></{0}Response>",
                    action, result),
        "text/xml");
    if (svc == "ec2") {  // EC2 answers without a Result element
      res.set_content(fmt::format("<{0}Response><requestId>fake-request</requestId>{1}</{0}Response>", action, result),
                      "text/xml");
    }
  }

  // JSON handlers return a document in either case; one with an "__error" key stands for a refusal
  // and becomes status 400 with that value as the error type.
  static void reply(httplib::Response& res, const json& doc) {
    if (doc.contains("__error")) {
      res.status = 400;
      res.set_content(json{{"__type", doc["__error"]}, {"message", "bad request"}}.dump(),
                      "application/x-amz-json-1.1");
      return;
    }
    res.set_content(doc.dump(), "application/x-amz-json-1.1");
  }

  // pageOf returns the slice of `n` items that starts at the token ("" is 0) and the next token.
  std::pair<size_t, std::string> pageOf(const std::string& token, size_t n, size_t* end) const {
    // A token is "page" and the offset of the next item, so the number starts at index 4. With
    // five items and pages of two, "" gives items 0 and 1 and "page2", that gives 2 and 3 and
    // "page4", and that gives item 4 and "", which ends the paging.
    const size_t start = token.empty() ? 0 : std::stoul(token.substr(4));
    *end = std::min(n, start + pageSize_);
    return {start, *end < n ? fmt::format("page{}", *end) : ""};
  }

  std::string describeInstances(const Params& p) {
    base::MutexLock lock(mu_);
    std::string out = "<DBInstances>";
    for (const Instance& i : instances_) {
      // A DBInstanceIdentifier narrows the answer to that instance; without one, all are listed in
      // a single answer.
      if (p.contains("DBInstanceIdentifier") && p.at("DBInstanceIdentifier") != i.id) continue;
      out += fmt::format(
          "<DBInstance><DBInstanceIdentifier>{}</DBInstanceIdentifier><DBInstanceClass>{}"
          "</DBInstanceClass><Engine>{}</Engine><EngineVersion>{}</EngineVersion>",
          i.id, i.instanceClass, i.engine, i.engineVersion);
      if (!i.monitoringArn.empty()) {
        out += fmt::format("<EnhancedMonitoringResourceArn>{}</EnhancedMonitoringResourceArn>", i.monitoringArn);
      }
      out += fmt::format("<MonitoringInterval>{}</MonitoringInterval></DBInstance>", i.monitoringInterval);
    }
    // Still just the opening tag means nothing matched. That is an error only when a particular
    // instance was asked for; a plain listing of none is an empty list.
    if (out == "<DBInstances>" && p.contains("DBInstanceIdentifier")) {
      return "!404 DBInstanceNotFound DBInstance " + p.at("DBInstanceIdentifier") + " not found.";
    }
    return out + "</DBInstances>";
  }

  std::string describeClusters(const Params& p) {
    base::MutexLock lock(mu_);
    std::string out = "<DBClusters>";
    for (const Cluster& c : clusters_) {
      if (p.contains("DBClusterIdentifier") && p.at("DBClusterIdentifier") != c.id) continue;
      out += fmt::format(
          "<DBCluster><DBClusterIdentifier>{}</DBClusterIdentifier><Engine>{}</Engine>"
          "<EngineVersion>{}</EngineVersion><MultiAZ>{}</MultiAZ></DBCluster>",
          c.id, c.engine, c.engineVersion, c.multiAz ? "true" : "false");
    }
    if (out == "<DBClusters>") return "!404 DBClusterNotFoundFault DBCluster not found.";
    return out + "</DBClusters>";
  }

  std::string listRdsTags(const Params& p) {
    base::MutexLock lock(mu_);
    auto it = rdsTags_.find(p.contains("ResourceName") ? p.at("ResourceName") : "");
    // No entry means that SetTags was never called for the resource, which is answered as not
    // found. An entry with no tags gives an empty TagList.
    if (it == rdsTags_.end())
      return "!404 DBInstanceNotFound no resource " + esc(p.contains("ResourceName") ? p.at("ResourceName") : "");
    std::string out = "<TagList>";
    for (const auto& [k, v] : it->second)
      out += fmt::format("<Tag><Key>{}</Key><Value>{}</Value></Tag>", esc(k), esc(v));
    return out + "</TagList>";
  }

  std::string describeEc2Tags(const Params& p) {
    base::MutexLock lock(mu_);
    // Only the resource-id filter is supported, and its first value is the instance looked up.
    if (p.contains("Filter.1.Name") && p.at("Filter.1.Name") != "resource-id")
      return "!400 InvalidParameterValue filter";
    auto it = ec2Tags_.find(p.contains("Filter.1.Value.1") ? p.at("Filter.1.Value.1") : "");
    std::string out = "<tagSet>";
    size_t end = 0;
    std::string next{};
    // An instance without tags is not an error here: the answer is an empty tagSet and no token.
    if (it != ec2Tags_.end()) {
      auto [start, token] = pageOf(p.contains("NextToken") ? p.at("NextToken") : "", it->second.size(), &end);
      next = token;
      for (size_t i = start; i < end; ++i) {
        out += fmt::format(
            "<item><resourceId>{}</resourceId><resourceType>instance</resourceType><key>{}</key>"
            "<value>{}</value></item>",
            it->first, esc(it->second[i].first), esc(it->second[i].second));
      }
    }
    out += "</tagSet>";
    if (!next.empty()) out += "<nextToken>" + next + "</nextToken>";
    return out;
  }

  std::string describeLogFiles(const Params& p) {
    base::MutexLock lock(mu_);
    const std::string contains = p.contains("FilenameContains") ? p.at("FilenameContains") : "";
    const int64_t since = p.contains("FileLastWritten") ? std::stoll(p.at("FileLastWritten")) : 0;
    std::string out = "<DescribeDBLogFiles>";
    for (const LogFile& f : logFiles_) {
      // An absent name filter is "", which is found in every name. The time limit is inclusive: a
      // file written exactly at `since` is listed.
      if (f.name.find(contains) == std::string::npos || f.lastWrittenMs < since) continue;
      out += fmt::format(
          "<DescribeDBLogFilesDetails><LogFileName>{}</LogFileName><LastWritten>{}</LastWritten>"
          "<Size>{}</Size></DescribeDBLogFilesDetails>",
          f.name, f.lastWrittenMs, f.data.size());
    }
    return out + "</DescribeDBLogFiles>";
  }

  // downloadPortion serves lines of a file. The marker is "<file part>:<offset>"; without one
  // the answer is the last line, as the service answers from the file's end.
  std::string downloadPortion(const Params& p) {
    base::MutexLock lock(mu_);
    const std::string name = p.contains("LogFileName") ? p.at("LogFileName") : "";
    // Points into logFiles_, which is valid because mu_ is held until the answer is built.
    const LogFile* file = nullptr;
    for (const LogFile& f : logFiles_) {
      if (f.name == name) file = &f;
    }
    if (file == nullptr) return "!404 DBLogFileNotFoundFault file " + esc(name) + " not found";
    const size_t lines = p.contains("NumberOfLines") ? std::stoul(p.at("NumberOfLines")) : 10000;
    size_t offset = file->data.size();
    if (p.contains("Marker")) {
      const std::string& m = p.at("Marker");
      const size_t colon = m.find(':');
      // The file part is ignored: both "0:120" and "120" mean byte offset 120.
      offset = std::stoul(colon == std::string::npos ? m : m.substr(colon + 1));
    } else if (offset > 0) {
      // Starting at offset - 2 skips the newline that ends the last line, so the search finds the
      // one before it. For "a\nb\n" the size is 4, the search from index 2 finds index 1, and the
      // answer starts at 2 with "b\n". With no earlier newline the whole file is the last line.
      offset = file->data.rfind('\n', offset - 2);
      offset = offset == std::string::npos ? 0 : offset + 1;
    }
    // A marker beyond the end is pulled back to it, which gives empty data and a marker at the end
    // instead of an exception from substr.
    offset = std::min(offset, file->data.size());
    size_t end = offset;
    // Moves `end` past one newline per round, so the portion holds whole lines, up to `lines` of
    // them. A last line without a newline is included as far as it goes.
    for (size_t n = 0; n < lines && end < file->data.size(); ++n) {
      const size_t nl = file->data.find('\n', end);
      end = nl == std::string::npos ? file->data.size() : nl + 1;
    }
    std::string data = file->data.substr(offset, end - offset);
    // The exchange takes the setting and clears it in one step, so that only one download is cut.
    // `end` is left alone: cutting a 50-byte portion from offset 0 to 10 bytes still gives the
    // marker "0:50".
    if (const int64_t cut = truncateAt_.exchange(-1); cut >= 0 && static_cast<size_t>(cut) < data.size()) {
      data = data.substr(0, static_cast<size_t>(cut)) + "\n [Your log message was truncated]\n";
    }
    return fmt::format(
        "<LogFileData>{}</LogFileData><Marker>0:{}</Marker><AdditionalDataPending>{}"
        "</AdditionalDataPending>",
        esc(data), end, end < file->data.size() ? "true" : "false");
  }

  std::string listMetrics(const Params& p) {
    base::MutexLock lock(mu_);
    std::vector<const Metric*> matching;
    for (const Metric& m : metrics_) {
      if (p.contains("Namespace") && p.at("Namespace") != m.ns) continue;
      // Matches the first dimension of the request as a name and value pair against any of the
      // metric's dimensions.
      if (p.contains("Dimensions.member.1.Name")) {
        const auto wanted = std::make_pair(p.at("Dimensions.member.1.Name"), p.at("Dimensions.member.1.Value"));
        if (std::ranges::find(m.dimensions, wanted) == m.dimensions.end()) continue;
      }
      // Pointers into metrics_ avoid copies and stay valid while mu_ is held. Filtering comes
      // before paging, so page offsets count matching metrics only.
      matching.push_back(&m);
    }
    size_t end = 0;
    auto [start, next] = pageOf(p.contains("NextToken") ? p.at("NextToken") : "", matching.size(), &end);
    std::string out = "<Metrics>";
    for (size_t i = start; i < end; ++i) {
      out += fmt::format("<member><Namespace>{}</Namespace><MetricName>{}</MetricName><Dimensions>", matching[i]->ns,
                         matching[i]->name);
      for (const auto& [n, v] : matching[i]->dimensions) {
        out += fmt::format("<member><Name>{}</Name><Value>{}</Value></member>", n, v);
      }
      out += "</Dimensions></member>";
    }
    out += "</Metrics>";
    if (!next.empty()) out += "<NextToken>" + next + "</NextToken>";
    return out;
  }

  std::string metricStatistics(const Params& p) {
    // The function is copied under the lock and called outside it, so a test's function may use
    // the fake's own methods, which take mu_. When none is set, Datapoints is empty.
    StatsFn fn;
    {
      base::MutexLock lock(mu_);
      fn = stats_;
    }
    return "<Label>" + (p.contains("MetricName") ? p.at("MetricName") : "") + "</Label><Datapoints>" +
           (fn ? fn(p) : "") + "</Datapoints>";
  }

  json parametersByPath(const json& body) {
    base::MutexLock lock(mu_);
    const std::string path = body.value("Path", "");
    // Callers must ask for decrypted values; a request without the flag is refused, so a client
    // that forgets it is noticed.
    if (!body.value("WithDecryption", false)) return {{"__error", "ValidationException"}};
    std::vector<std::pair<std::string, std::string>> matching;
    for (const auto& [name, value] : parameters_) {
      // Takes parameters directly under the path and not deeper ones: for "/agent/" the name
      // "/agent/user" matches, while "/agent/db/user" has another slash after the prefix and does
      // not.
      if (name.starts_with(path) && name.find('/', path.size()) == std::string::npos)
        matching.emplace_back(name, value);
    }
    size_t end = 0;
    auto [start, next] = pageOf(body.value("NextToken", ""), matching.size(), &end);
    json out = {{"Parameters", json::array()}};
    for (size_t i = start; i < end; ++i) {
      out["Parameters"].push_back({{"Name", matching[i].first}, {"Value", matching[i].second}, {"Type", "String"}});
    }
    if (!next.empty()) out["NextToken"] = next;
    return out;
  }

  json logEvents(const json& body) {
    base::MutexLock lock(mu_);
    if (body.value("logGroupName", "") != "RDSOSMetrics") return {{"__error", "ResourceNotFoundException"}};
    const int64_t start = body.value("startTime", int64_t{0});
    json events = json::array();
    auto it = logEvents_.find(body.value("logStreamName", ""));
    if (it != logEvents_.end()) {
      // Walks from the newest event back, so the limit keeps the latest ones, and inserts at the
      // front to restore the order. Events at times 1, 2 and 3 with a limit of 2 give 2 and 3.
      // Events before `start` do not use up the limit.
      for (auto e = it->second.rbegin(); e != it->second.rend() && events.size() < body.value("limit", 10000u); ++e) {
        if (e->ts >= start) events.insert(events.begin(), json{{"timestamp", e->ts}, {"message", e->message}});
      }
    }
    // The tokens are fixed and a token in the request is not looked at, so a client that pages
    // until the token repeats stops after one more call.
    return {{"events", events}, {"nextForwardToken", "f/1"}, {"nextBackwardToken", "b/1"}};
  }

  // webIdentity exchanges the token kWebToken for a role's temporary credentials.
  void webIdentity(const Params& p, httplib::Response& res) {
    // Counted before the token is checked, so refused exchanges count too.
    locked([&] { ++calls_["AssumeRoleWithWebIdentity"]; });
    if (!p.contains("WebIdentityToken") || p.at("WebIdentityToken") != kWebToken || !p.contains("RoleArn")) {
      refuse(res, 400, "InvalidIdentityToken", "The web identity token is invalid");
      return;
    }
    // Must be called without mu_, which it takes itself.
    auto [id, secret, tok, expiry] = issueRoleCredentials();
    res.set_content(fmt::format("<AssumeRoleWithWebIdentityResponse><AssumeRoleWithWebIdentityResult><Credentials>"
                                "<AccessKeyId>{}</AccessKeyId><SecretAccessKey>{}</SecretAccessKey><SessionToken>{}"
                                "</SessionToken><Expiration>{}</Expiration></Credentials>"
                                "</AssumeRoleWithWebIdentityResult></AssumeRoleWithWebIdentityResponse>",
                                id, secret, tok, expiry),
                    "text/xml");
  }

  // issueRoleCredentials makes a new temporary key: ID, secret, session token and expiry text.
  std::tuple<std::string, std::string, std::string, std::string> issueRoleCredentials() {
    // The atomic increment gives each caller its own number, so concurrent requests never get the
    // same key. The third issue yields "ASIAFAKE3" with a secret and a token ending in 3.
    const int n = ++issued_;
    std::string id = fmt::format("ASIAFAKE{}", n), secret = fmt::format("role-secret-{}", n),
                tok = fmt::format("role-session-token-{}", n);
    // The key and its live token are stored together before the answer is sent, so a request
    // signed with them straight away is accepted.
    locked([&] {
      roleKeys_[id] = {tok, secret};
      liveTokens_.insert_or_assign(tok, true);
    });
    // Cut down to whole seconds because the text format has no place for fractions.
    const auto expiry = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now() + lifetime_.load());
    return {id, secret, tok, fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", expiry)};
  }

  void imdsToken(const httplib::Request& req, httplib::Response& res) {
    // The wait comes before every other answer and without holding mu_, so reads without a token
    // go on being served meanwhile.
    if (imdsTokenStall_.load() > std::chrono::milliseconds(0)) std::this_thread::sleep_for(imdsTokenStall_.load());
    if (imdsV1Only_) {
      res.status = 405;
      return;
    }
    // The lifetime header has to be there, but its value is not used: a token issued here stays
    // valid as long as the fake.
    if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
      res.status = 400;
      return;
    }
    const std::string token = fmt::format("imds-token-{}", ++imdsTokens_);
    locked([&] { imdsTokenSet_.insert_or_assign(token, true); });
    res.set_content(token, "text/plain");
  }

  void imds(const httplib::Request& req, httplib::Response& res) {
    const std::string token = req.get_header_value("X-aws-ec2-metadata-token");
    {
      base::MutexLock lock(mu_);
      // A token is optional when IMDSv1 is on or token requests are stalled. Even then a token
      // that is sent must be a known one. Otherwise the empty token is not in the set and the read
      // gets 401.
      const bool v1 = imdsV1Only_ || imdsTokenStall_.load() > std::chrono::milliseconds(0);
      if (!(v1 && token.empty()) && !imdsTokenSet_.contains(token)) {
        res.status = 401;
        return;
      }
    }
    const std::string path = req.matches[1];
    // The listing names the role, and the client then reads the path with that name appended to
    // get the keys.
    if (path == "meta-data/iam/security-credentials/") return res.set_content(std::string(kRole), "text/plain");
    if (path == "meta-data/iam/security-credentials/" + std::string(kRole)) {
      // Each read issues a new key instead of repeating the last one, and earlier keys stay valid.
      auto [id, secret, tok, expiry] = issueRoleCredentials();
      res.set_content(json{{"Code", "Success"},
                           {"AccessKeyId", id},
                           {"SecretAccessKey", secret},
                           {"Token", tok},
                           {"Expiration", expiry}}
                          .dump(),
                      "application/json");
      return;
    }
    if (path == "dynamic/instance-identity/document") {
      base::MutexLock lock(mu_);
      if (identity_.is_null()) {
        res.status = 404;
        return;
      }
      return res.set_content(identity_.dump(), "application/json");
    }
    if (path == "meta-data/placement/region") return res.set_content("eu-west-1", "text/plain");
    if (path == "meta-data/instance-id") return res.set_content("i-0fake", "text/plain");
    if (path == "meta-data/iam/info") {
      return res.set_content(
          json{{"Code", "Success"}, {"InstanceProfileArn", "arn:aws:iam::123456789012:instance-profile/agent"}}.dump(),
          "application/json");
    }
    res.status = 404;
  }

  testsupport::LoopbackHttp http_;
  std::atomic<int> badSignatures_{0}, issued_{0}, imdsTokens_{0};
  std::atomic<bool> imdsV1Only_{false};
  std::atomic<std::chrono::milliseconds> imdsTokenStall_{std::chrono::milliseconds(0)};
  std::atomic<std::chrono::seconds> lifetime_{std::chrono::hours(6)};
  std::atomic<size_t> pageSize_{2};
  std::atomic<int64_t> truncateAt_{-1};
  // One value per server thread, so requests answered at the same time in different protocols do
  // not disturb each other.
  static thread_local inline bool json_ = false;  // the protocol of the request being answered

  // Mutable so that the const observers can lock it. It guards the tables declared below.
  mutable base::Mutex mu_;
  std::vector<Instance> instances_;
  std::vector<Cluster> clusters_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> rdsTags_, ec2Tags_;
  std::vector<Metric> metrics_;
  StatsFn stats_;
  std::vector<LogFile> logFiles_;
  std::map<std::string, std::vector<LogEvent>> logEvents_;
  std::map<std::string, std::string> parameters_;
  // Null until SetIdentityDocument() is called, which imds() takes as not available.
  json identity_;
  // Used as sets: being present is what counts, and the stored value is true for each entry.
  // liveTokens_ can be emptied while roleKeys_ keeps its entries.
  std::map<std::string, bool> imdsTokenSet_, liveTokens_;
  std::map<std::string, std::pair<std::string, std::string>> roleKeys_;  // key ID -> {token, secret}
  std::map<std::string, Throttling> throttled_;
  std::map<std::string, Failure> failures_;
  std::map<std::string, int> calls_;
  // Grows for the life of the fake and keeps all actions in one list, so their order relative to
  // each other is preserved.
  std::vector<std::pair<std::string, Params>> requests_;
};

}  // namespace aws
