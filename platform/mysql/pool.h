// Pool: a set of connections to one MySQL-family server, shared by every task that reads it.
//
//   ASSIGN_OR_RETURN(std::shared_ptr<mysql::Pool> pool, mysql::Pool::Open(config));  // no I/O
//   RETURN_IF_ERROR(pool->Ping());                         // connects and checks the server
//   ASSIGN_OR_RETURN(mysql::Rows rows, pool->Query("SELECT @@version"));
//   ASSIGN_OR_RETURN(mysql::Row row, pool->QueryRow("SELECT 1"));   // NoRows error when empty
//   ASSIGN_OR_RETURN(uint64_t n, pool->Exec("UPDATE t SET x=1"));
//
//   // Work that depends on session state (USE, transactions) pins one connection:
//   ASSIGN_OR_RETURN(mysql::Conn conn, pool->GetConn());
//   RETURN_IF_ERROR(conn.Exec("START TRANSACTION"));
//   ...                                                    // the destructor returns it
//
// Behaviour:
// - Connections are made on demand and reused. At most max_open exist at a time; a statement that
//   finds all of them busy waits up to acquire_timeout, then fails with a pool error naming the
//   wait. At most max_idle wait unused; others are closed when returned.
// - A reused idle connection is checked without a round trip before use; one that the server or
//   the network closed is dropped and another taken, so a server restart or a KILL of idle
//   connections costs nothing but a reconnect.
// - A connection whose statement fails with a broken-connection error (IsConnectionBroken) is
//   discarded. Query and QueryRow then run once more on a new connection when the broken one was
//   a reused idle one; Exec is never repeated, since the statement may have reached the server.
// - Connector/C is initialised once per process by the first Open. Its per-thread set-up calls
//   are empty in the Connector/C this builds against, so threads need no registration.
//
// Thread contract: every method of Pool may be called from any number of threads at once. A Conn
// belongs to one thread at a time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/mysql/config.h"
#include "platform/mysql/error.h"
#include "platform/mysql/querier.h"
#include "platform/mysql/rows.h"
#include "zarn-core/base/mutex.h"
#include "zarn-core/base/result.h"

namespace mysql {

class Session;
class Pool;

// Conn pins one connection of a pool for work that depends on session state. Statements on a
// Conn are never repeated: after a broken-connection error the Conn stays broken and every later
// statement fails with that error. Move-only; returning the connection happens on destruction or
// Release.
class Conn {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  ~Conn();

  base::Result<Rows> Query(std::string_view sql);
  base::Result<Row> QueryRow(std::string_view sql);   // first row; NoRows error when none
  base::Result<uint64_t> Exec(std::string_view sql);  // affected rows

  // ThreadId is the server's connection id of the pinned connection (what KILL takes).
  uint64_t ThreadId() const;

  // Release gives the connection back to the pool now; the Conn is empty afterwards.
  void Release();

 private:
  friend class Pool;
  Conn(std::shared_ptr<Pool> pool, std::unique_ptr<Session> session);

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Session> session_;
  std::optional<base::Error> broken_;  // set once a statement broke the connection
};

// PoolStats is a snapshot of a pool's counts.
struct PoolStats {
  int open = 0;        // connections that exist, idle or in use
  int idle = 0;        // of those, waiting unused
  int in_use = 0;      // handed out to a statement or a Conn
  uint64_t waits = 0;  // statements that had to wait for a free connection, since Open
};

class Pool final : public Querier, public std::enable_shared_from_this<Pool> {
 public:
  // Open checks `config` and makes a pool; no connection is made yet. Errors: a session variable
  // whose name is not an identifier.
  static base::Result<std::shared_ptr<Pool>> Open(Config config);

  ~Pool();  // closes the idle connections
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Ping makes sure one connection works: it takes (or makes) one and pings the server.
  base::Status Ping();

  // Query runs a statement that returns rows. Statements given to Query must be safe to run
  // twice (it may repeat one after a broken idle connection); use Exec for changes.
  base::Result<Rows> Query(std::string_view sql) override;

  // QueryRow is Query's first row; NoRowsError() when there is none.
  base::Result<Row> QueryRow(std::string_view sql) override;

  // Exec runs a statement and returns the number of affected rows.
  base::Result<uint64_t> Exec(std::string_view sql) override;

  // GetConn pins one connection until the returned Conn is released.
  base::Result<Conn> GetConn();

  // Limits, effective for the next acquisition or return. A smaller max_idle closes surplus idle
  // connections at once; max_open <= 0 means no limit.
  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);

  PoolStats Stats() const;

  // Close closes the idle connections and makes every later call fail with a pool error; those
  // in use are closed when they come back. Idempotent.
  void Close();

  const Config& config() const { return config_; }

 private:
  friend class Conn;
  struct Acquired {
    std::unique_ptr<Session> session;
    bool reused = false;  // it came from the idle list
  };

  Pool(Config config, std::string set_statement);

  // acquire hands out a connection: a live idle one unless `fresh`, else a new one, waiting up to
  // acquire_timeout while max_open are in use.
  base::Result<Acquired> acquire(bool fresh);
  // release takes a connection back; `broken` ones are closed.
  void release(std::unique_ptr<Session> session, bool broken);
  // connect makes a new session outside the lock; on failure frees its reserved slot.
  base::Result<std::unique_ptr<Session>> connect();
  // takeExtraIdleLocked removes the idle connections beyond max_idle_ and returns them, to be
  // closed after mu_ is released. REQUIRES: mu_ held.
  std::deque<std::unique_ptr<Session>> takeExtraIdleLocked() REQUIRES(mu_);

  template <class T, class Fn>
  base::Result<T> run(bool repeatable, Fn&& fn);

  // Constant after construction.
  const Config config_;
  const std::string set_statement_;  // session variables; empty for none

  // State below is protected by mu_. The wait for a free connection is a condition variable
  // rather than a channel: its limit can change while tasks wait, and a wait has a deadline.
  mutable base::Mutex mu_;
  std::condition_variable freed_;                              // a slot or an idle connection became available
  std::deque<std::unique_ptr<Session>> idle_ GUARDED_BY(mu_);  // most recently used last
  int open_ GUARDED_BY(mu_) = 0;                               // includes connects in progress
  int max_open_ GUARDED_BY(mu_);
  int max_idle_ GUARDED_BY(mu_);
  uint64_t waits_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace mysql
