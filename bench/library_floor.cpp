// The memory floor under the agent: a program that loads the agent's shared libraries and does
// the least the agent does with each (one HTTP request, one MariaDB connection running SHOW
// GLOBAL STATUS, one regular expression, one formatted string, one checksum), then waits to be
// measured. Whatever peak RSS this program has, the agent cannot have less.
//
//   library_floor MY_CNF URL     MY_CNF: a [client] option file (user, password, host, port)
//
// Prints "ready" once done and sleeps until a signal ends it.
#include <curl/curl.h>
#include <fmt/format.h>
#include <mysql.h>
#include <re2/re2.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

bool FetchOnce(const char* url) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  curl_easy_setopt(curl, CURLOPT_URL, url);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) std::cerr << "library_floor: " << url << ": " << curl_easy_strerror(code) << "\n";
  return code == CURLE_OK;
}

bool QueryOnce(const char* my_cnf) {
  MYSQL* db = mysql_init(nullptr);
  if (db == nullptr) return false;
  mysql_options(db, MYSQL_READ_DEFAULT_FILE, my_cnf);
  bool ok = mysql_real_connect(db, nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0) != nullptr &&
            mysql_query(db, "SHOW GLOBAL STATUS") == 0;
  if (ok) {
    MYSQL_RES* rows = mysql_store_result(db);
    ok = rows != nullptr;
    if (rows != nullptr) mysql_free_result(rows);
  }
  if (!ok) std::cerr << "library_floor: " << mysql_error(db) << "\n";
  mysql_close(db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: library_floor MY_CNF URL\n";
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string line = fmt::format("Uptime {}", 42);
  const bool ok = FetchOnce(argv[2]) && QueryOnce(argv[1]) && RE2::FullMatch(line, R"(\w+ \d+)") &&
                  crc32(0, reinterpret_cast<const Bytef*>(line.data()), line.size()) != 0;
  if (!ok) return 1;
  std::cout << "ready" << std::endl;
  pause();
  return 0;
}
