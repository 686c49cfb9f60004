#include "tests/integration/private_mariadb.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

namespace testdb {
namespace {

// The script that owns starting and stopping; the build passes the source tree's path.
std::string Script() { return std::string(BM_SOURCE_DIR) + "/scripts/private-mariadb.sh"; }

// Run runs the script's `action` on `dir`; `args` follow it. `options` apply to a first start.
base::Status Run(const std::string& action, const std::string& dir, const StartOptions& options = {},
                 const std::string& args = "") {
  std::string env;
  if (options.tls) env += "PRIVATE_MARIADB_TLS=1 ";
  if (options.serverId != 0) env += fmt::format("PRIVATE_MARIADB_SERVER_ID={} ", options.serverId);
  std::string cmd = fmt::format("{}'{}' {} '{}' {}", env, Script(), action, dir, args);
  int rc = std::system(cmd.c_str());
  if (rc != 0) return base::Err(fmt::format("{} failed with status {}", cmd, rc));
  return {};
}

base::Result<std::map<std::string, std::string>> ReadEnv(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Err("cannot read " + path);
  std::map<std::string, std::string> env;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

}  // namespace

base::Result<std::unique_ptr<PrivateMariaDB>> PrivateMariaDB::Start(StartOptions options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "bm-mariadb-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return base::Err("mkdtemp " + pattern + " failed");
  std::unique_ptr<PrivateMariaDB> db(new PrivateMariaDB(pattern));
  RETURN_IF_ERROR(db->start(options));
  return db;
}

base::Status PrivateMariaDB::start(const StartOptions& options) {
  RETURN_IF_ERROR(Run("start", dir_, options));
  ASSIGN_OR_RETURN(auto env, ReadEnv(dir_ + "/env"));
  port_ = std::stoi(env["PORT"]);
  socket_ = env["SOCKET"];
  user_ = env["USER"];
  password_ = env["PASSWORD"];
  pid_ = std::stoi(env["PID"]);
  ca_path_ = env["CA"];
  return {};
}

base::Status PrivateMariaDB::Stop() { return Run("stop", dir_); }

base::Status PrivateMariaDB::Restart() {
  RETURN_IF_ERROR(Stop());
  // The data directory remembers the TLS and replication set-up.
  return start(StartOptions{});
}

base::Status PrivateMariaDB::ReplicateFrom(const PrivateMariaDB& primary) {
  return Run("replicate", dir_, {}, fmt::format("'{}'", primary.dir()));
}

PrivateMariaDB* PrivateMariaDB::Shared() {
  static std::unique_ptr<PrivateMariaDB> shared = [] {
    auto db = Start();
    if (!db) {
      std::fprintf(stderr, "private MariaDB: %s\n", db.error().Message().c_str());
      std::abort();
    }
    return std::move(*db);
  }();
  return shared.get();
}

PrivateMariaDB::~PrivateMariaDB() {
  (void)Run("stop", dir_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

base::Result<MYSQL*> PrivateMariaDB::Connect() const {
  MYSQL* conn = mysql_init(nullptr);
  if (conn == nullptr) return base::Err("mysql_init failed");
  if (mysql_real_connect(conn, host_.c_str(), user_.c_str(), password_.c_str(), nullptr, port_, nullptr, 0) ==
      nullptr) {
    base::Error err(mysql_error(conn), mysql_errno(conn));
    mysql_close(conn);
    return base::Err(err);
  }
  return conn;
}

}  // namespace testdb
