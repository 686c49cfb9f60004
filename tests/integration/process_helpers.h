// Small helpers shared by the tests that run programs and read what they leave behind.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/integration/private_mariadb.h"

namespace testproc {

// ReadFile returns the whole file, or "" when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Eventually polls `done` until it holds or `limit` has passed; the last answer is returned.
template <class Cond>
bool Eventually(Cond done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    if (done()) return true;
  }
  return done();
}

// WriteCredentialsFile writes an agent credentials file for `db`'s account over TCP and
// returns the "--credentials-file=" argument naming it.
inline std::string WriteCredentialsFile(const std::filesystem::path& path, const testdb::PrivateMariaDB& db) {
  const nlohmann::json creds = {
      {"host", db.host()}, {"port", std::to_string(db.port())}, {"user", db.user()}, {"pass", db.password()}};
  std::ofstream(path) << creds.dump();
  return "--credentials-file=" + path.string();
}

}  // namespace testproc
