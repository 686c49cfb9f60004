// Pools on a private server for tests, and statements that must work.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/mysql/pool.h"
#include "tests/integration/private_mariadb.h"

namespace testdb {

// PoolOn opens a pool with ConfigFor's settings; a failure fails the test and gives nullptr.
inline std::shared_ptr<mysql::Pool> PoolOn(const PrivateMariaDB& db, std::string user = {}, std::string password = {}) {
  auto pool = mysql::Pool::Open(ConfigFor(db, std::move(user), std::move(password)));
  EXPECT_TRUE(pool) << pool.error().Message();
  return pool ? *pool : nullptr;
}

// Exec runs a statement that must succeed.
inline void Exec(mysql::Pool& db, std::string_view sql) {
  auto r = db.Exec(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().Message();
}

}  // namespace testdb
