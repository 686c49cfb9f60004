/*
 * Runs private MariaDB servers for tests by calling a shell script and reading back what it
 * writes. Start picks a directory; start() has the script launch a server there, then loads port,
 * socket, credentials, pid and CA path from the directory's `env` file, and Connect relies on
 * those values. The object owns the server: its destructor stops it and removes a temporary
 * directory. Shared and ManyTables each keep one server for the process, started on first use.
 */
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
  // Settings go in front of the command as shell assignments, so they reach that one script run
  // alone: serverId 7 adds `PRIVATE_MARIADB_SERVER_ID=7`, and 0 adds nothing.
  std::string env;
  if (options.tls) env += "PRIVATE_MARIADB_TLS=1 ";
  if (options.serverId != 0) env += fmt::format("PRIVATE_MARIADB_SERVER_ID={} ", options.serverId);
  std::string cmd = fmt::format("{}'{}' {} '{}' {}", env, Script(), action, dir, args);
  // system() returns a wait status rather than the exit code, so a script that exits with 1 is
  // reported as 256.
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
    // Splits at the first '=', so a value may hold more of them: `PASSWORD=a=b` gives `a=b`.
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return env;
}

}  // namespace

base::Result<std::unique_ptr<PrivateMariaDB>> PrivateMariaDB::Start(StartOptions options) {
  std::unique_ptr<PrivateMariaDB> db;
  if (!options.dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(options.dir, ec);
    if (ec) return base::Err("cannot create " + options.dir + ": " + ec.message());
    db.reset(new PrivateMariaDB(options.dir, true));
  } else {
    std::string pattern = (std::filesystem::temp_directory_path() / "bm-mariadb-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` is the real directory name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) return base::Err("mkdtemp " + pattern + " failed");
    db.reset(new PrivateMariaDB(pattern, false));
  }
  // The object exists before the server does, so a failed start still runs the destructor and its
  // clean-up.
  RETURN_IF_ERROR(db->start(options));
  return db;
}

base::Status PrivateMariaDB::start(const StartOptions& options) {
  RETURN_IF_ERROR(Run("start", dir_, options));
  ASSIGN_OR_RETURN(auto env, ReadEnv(dir_ + "/env"));
  // Restart comes through here too, which refreshes the pid. stoi throws if PORT or PID is absent,
  // while an absent CA just leaves ca_path_ empty.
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

PrivateMariaDB& PrivateMariaDB::ManyTables() {
  static std::unique_ptr<PrivateMariaDB> db = [] {
    // A named directory is kept between runs, so the 50 * 200 = 10,000 tables can be found again
    // instead of being created anew.
    auto db = Start({.dir = std::string(BM_TESTDATA_DIR) + "/many-tables"});
    if (!db) {
      std::fprintf(stderr, "many-tables server: %s\n", db.error().Message().c_str());
      std::abort();
    }
    if (auto made = (*db)->EnsureManyTables("bm_many", 50, 200); !made) {
      std::fprintf(stderr, "many tables: %s\n", made.error().Message().c_str());
      std::abort();
    }
    return std::move(*db);
  }();
  return *db;
}

PrivateMariaDB::~PrivateMariaDB() {
  (void)Run("stop", dir_);
  if (keep_) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

base::Result<MYSQL*> PrivateMariaDB::Connect(unsigned long flags) const {
  MYSQL* conn = mysql_init(nullptr);
  if (conn == nullptr) return base::Err("mysql_init failed");
  if (mysql_real_connect(conn, host_.c_str(), user_.c_str(), password_.c_str(), nullptr, port_, nullptr, flags) ==
      nullptr) {
    // The message lives in the handle, so it is read before mysql_close frees it. On success the
    // caller owns the handle and must close it.
    base::Error err(mysql_error(conn), mysql_errno(conn));
    mysql_close(conn);
    return base::Err(err);
  }
  return conn;
}

base::Status PrivateMariaDB::ExecBatch(const std::string& sql) const {
  ASSIGN_OR_RETURN(MYSQL * conn, Connect(CLIENT_MULTI_STATEMENTS));
  base::Status status;
  auto failed = [&] { status = base::Err(base::Error(mysql_error(conn), mysql_errno(conn))); };
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0) {
    failed();
  } else {
    // mysql_next_result gives 0 for another result, -1 at the end and a positive number on error.
    // A result has to be fetched and freed before the next one; mysql_errno then tells a normal
    // end from a failed statement.
    for (int more = 0; more == 0; more = mysql_next_result(conn)) {
      if (MYSQL_RES* res = mysql_store_result(conn)) mysql_free_result(res);
    }
    if (mysql_errno(conn) != 0) failed();
  }
  mysql_close(conn);
  return status;
}

base::Status PrivateMariaDB::EnsureManyTables(const std::string& prefix, int schemas, int tables) const {
  ASSIGN_OR_RETURN(MYSQL * conn, Connect());
  // LEFT compares plain text, where LIKE would take the underscores as wildcards. For `bm_many` it
  // compares 8 characters with `bm_many_`.
  const std::string count = fmt::format(
      "SELECT COUNT(*) FROM information_schema.TABLES WHERE LEFT(table_schema, {}) = '{}_'", prefix.size() + 1, prefix);
  long long have = -1;
  if (mysql_query(conn, count.c_str()) == 0) {
    if (MYSQL_RES* res = mysql_store_result(conn)) {
      if (MYSQL_ROW row = mysql_fetch_row(res)) have = std::atoll(row[0]);
      mysql_free_result(res);
    }
  }
  mysql_close(conn);
  // A failed count leaves -1 and a partial set gives a lower number; both go on to the statements
  // below, whose IF NOT EXISTS lets them fill the gaps.
  if (have == static_cast<long long>(schemas) * tables) return {};
  // In the system tablespace the tables take a third of the room and time of a file each.
  std::string sql = "SET GLOBAL innodb_file_per_table = OFF;";
  for (int s = 0; s < schemas; ++s) {
    sql += fmt::format("CREATE DATABASE IF NOT EXISTS {0}_{1:02};", prefix, s);
    for (int t = 0; t < tables; ++t) {
      sql += fmt::format("CREATE TABLE IF NOT EXISTS {}_{:02}.t{:03} (id INT PRIMARY KEY);", prefix, s, t);
    }
  }
  // The setting is global to the server, so it is switched back on for tables created later.
  sql += "SET GLOBAL innodb_file_per_table = ON;";
  return ExecBatch(sql);
}

}  // namespace testdb
