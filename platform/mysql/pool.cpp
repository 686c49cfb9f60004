/*
 * Lends MySQL sessions to callers and counts them against the pool's limits. A statement on the
 * pool goes through run: acquire hands out a session, the callback uses it, and release keeps or
 * drops it. GetConn instead leaves the acquired session in a Conn until that is released. Both
 * paths share idle_ and open_ under mu_, while connecting, running statements and closing sessions
 * happen with the mutex free, so a slow server does not hold up other threads.
 */
#include "platform/mysql/pool.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "platform/mysql/session.h"
#include "zarn-core/base/gotext.h"

namespace mysql {
namespace {

std::once_flag libraryInitOnce;

}  // namespace

// ---- Conn ----

Conn::Conn(std::shared_ptr<Pool> pool, std::unique_ptr<Session> session)
    : pool_(std::move(pool)), session_(std::move(session)) {}

Conn::Conn(Conn&&) noexcept = default;

// The connection held so far must go back first. Overwriting session_ would close it without
// lowering open_, and its slot would stay taken.
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Release();
    pool_ = std::move(other.pool_);
    session_ = std::move(other.session_);
    broken_ = std::move(other.broken_);
  }
  return *this;
}

Conn::~Conn() { Release(); }

// The session goes back before pool_ is dropped, since this may be the last reference to the pool.
// Moving it out leaves session_ null, so a second call, or the destructor afterwards, returns
// nothing twice.
void Conn::Release() {
  if (session_ != nullptr) pool_->release(std::move(session_), broken_.has_value());
  pool_.reset();
  broken_.reset();
}

namespace {

// onSession runs `fn` on a Conn's session, remembering a broken connection.
template <class Fn>
auto onSession(Session* session, std::optional<base::Error>& broken, Fn&& fn) -> decltype(fn(*session)) {
  // Tested before the session, so a broken Conn repeats the same error until Release clears
  // broken_; from then on the null check answers.
  if (broken) return base::Err(*broken);
  if (session == nullptr) return base::Err(PoolError("connection already released"));
  auto result = fn(*session);
  if (!result && IsConnectionBroken(result.error())) broken = result.error();
  return result;
}

base::Result<Row> firstRow(base::Result<Rows> rows) {
  if (!rows) return base::Err(std::move(rows).error());
  if (rows->rows.empty()) return base::Err(NoRowsError());
  return std::move(rows->rows.front());
}

}  // namespace

base::Result<Rows> Conn::Query(std::string_view sql) {
  return onSession(session_.get(), broken_, [&](Session& s) { return s.Query(sql); });
}

base::Result<Row> Conn::QueryRow(std::string_view sql) { return firstRow(Query(sql)); }

base::Result<uint64_t> Conn::Exec(std::string_view sql) {
  return onSession(session_.get(), broken_, [&](Session& s) { return s.Exec(sql); });
}

uint64_t Conn::ThreadId() const { return session_ ? session_->ThreadId() : 0; }

// ---- Pool ----

base::Result<std::shared_ptr<Pool>> Pool::Open(Config config) {
  std::call_once(libraryInitOnce, [] { mysql_library_init(0, nullptr, nullptr); });
  ASSIGN_OR_RETURN(std::string set_statement, SessionSetStatement(config.session_variables));
  return std::shared_ptr<Pool>(new Pool(std::move(config), std::move(set_statement)));
}

// The limits are read from config_, not from the parameter, which has been moved from by then.
// This relies on config_ being declared before them.
Pool::Pool(Config config, std::string set_statement)
    : config_(std::move(config)),
      set_statement_(std::move(set_statement)),
      max_open_(config_.max_open),
      max_idle_(config_.max_idle) {}

Pool::~Pool() { Close(); }

void Pool::Close() {
  std::deque<std::unique_ptr<Session>> closing;
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    closing.swap(idle_);
    open_ -= static_cast<int>(closing.size());
  }
  freed_.notify_all();
  // `closing` goes out of scope here, closing the connections outside the lock.
}

void Pool::SetMaxOpenConns(int n) {
  std::deque<std::unique_ptr<Session>> closing;
  {
    base::MutexLock lock(mu_);
    max_open_ = n;
    if (n > 0 && max_idle_ > n) max_idle_ = n;
    closing = takeExtraIdleLocked();
  }
  freed_.notify_all();
}

void Pool::SetMaxIdleConns(int n) {
  std::deque<std::unique_ptr<Session>> closing;
  {
    base::MutexLock lock(mu_);
    // With max_open_ at 4, asking for 10 gives 4; with max_open_ at 0, meaning no limit, it gives
    // 10.
    max_idle_ = max_open_ > 0 && n > max_open_ ? max_open_ : n;
    closing = takeExtraIdleLocked();
  }
  freed_.notify_all();
}

std::deque<std::unique_ptr<Session>> Pool::takeExtraIdleLocked() {
  std::deque<std::unique_ptr<Session>> extra;
  while (static_cast<int>(idle_.size()) > std::max(max_idle_, 0)) {
    extra.push_back(std::move(idle_.front()));  // the least recently used go first
    idle_.pop_front();
    --open_;
  }
  return extra;
}

PoolStats Pool::Stats() const {
  base::MutexLock lock(mu_);
  int idle = static_cast<int>(idle_.size());
  return PoolStats{.open = open_, .idle = idle, .in_use = open_ - idle, .waits = waits_};
}

base::Result<Pool::Acquired> Pool::acquire(bool fresh) {
  const auto deadline = std::chrono::steady_clock::now() + config_.acquire_timeout;
  base::MutexLock lock(mu_);
  bool waited = false;
  bool timedOut = false;
  for (;;) {
    if (closed_) return base::Err(PoolError("pool is closed"));
    if (!fresh) {
      while (!idle_.empty()) {
        std::unique_ptr<Session> session = std::move(idle_.back());
        idle_.pop_back();
        if (session->LooksAlive()) return Acquired{std::move(session), true};
        --open_;
        lock.Unlock();
        session.reset();  // closed outside the lock
        lock.Lock();
      }
    }
    if (max_open_ <= 0 || open_ < max_open_) break;
    if (fresh && !idle_.empty()) {
      // A new connection is wanted but the limit is reached: make room by closing an idle one.
      std::unique_ptr<Session> stale = std::move(idle_.front());
      idle_.pop_front();
      --open_;
      lock.Unlock();
      stale.reset();
      lock.Lock();
      continue;
    }
    // Reaching the deadline does not fail the call by itself. The pass after a timed-out wait
    // first looks for a usable connection or slot again, so one freed at the last moment is still
    // taken.
    if (timedOut) {
      return base::Err(PoolError(fmt::format("timed out after {} waiting for a free connection ({} open, max {})",
                                             base::FormatDuration(config_.acquire_timeout), open_, max_open_))
                           .WithClass(base::ErrorClass::kTimedOut));
    }
    if (!waited) {
      waited = true;
      ++waits_;
    }
    timedOut = !mu_.WaitUntil(freed_, deadline);
  }
  ++open_;  // reserve the slot before connecting outside the lock
  lock.Unlock();
  ASSIGN_OR_RETURN(std::unique_ptr<Session> session, connect());
  return Acquired{std::move(session), false};
}

base::Result<std::unique_ptr<Session>> Pool::connect() {
  auto session = Session::Connect(config_, set_statement_);
  if (!session) {
    {
      base::MutexLock lock(mu_);
      // Gives back the slot acquire reserved; otherwise each failed connect would use up one place
      // under the limit for good.
      --open_;
    }
    freed_.notify_one();
  }
  return session;
}

void Pool::release(std::unique_ptr<Session> session, bool broken) {
  {
    base::MutexLock lock(mu_);
    // open_ still counts this session, hence <=. If max_open_ drops from 6 to 4 with six in use,
    // the first two returned are closed (at 6 and 5) and the third, at 4, may stay.
    if (!broken && !closed_ && static_cast<int>(idle_.size()) < max_idle_ && (max_open_ <= 0 || open_ <= max_open_)) {
      idle_.push_back(std::move(session));
    } else {
      --open_;
    }
  }
  freed_.notify_one();
  // A session not kept is closed here, outside the lock.
}

template <class T, class Fn>
base::Result<T> Pool::run(bool repeatable, Fn&& fn) {
  for (int attempt = 0;; ++attempt) {
    ASSIGN_OR_RETURN(Acquired got, acquire(/*fresh=*/attempt > 0));
    base::Result<T> result = fn(*got.session);
    const bool broken = !result && IsConnectionBroken(result.error());
    // Must come before a retry: with max_open_ at 1, the second acquire would otherwise wait for
    // the session this call still holds.
    release(std::move(got.session), broken);
    // Only a reused session may have died while idle, so only that failure earns a second try.
    // Attempt 1 asks for a fresh connection, as other idle ones may have died the same way, and
    // its result is final.
    if (!broken || !repeatable || !got.reused || attempt > 0) return result;
  }
}

base::Status Pool::Ping() {
  return run<void>(true, [](Session& s) { return s.Ping(); });
}

base::Result<Rows> Pool::Query(std::string_view sql) {
  return run<Rows>(true, [&](Session& s) { return s.Query(sql); });
}

base::Result<Row> Pool::QueryRow(std::string_view sql) { return firstRow(Query(sql)); }

base::Result<uint64_t> Pool::Exec(std::string_view sql) {
  return run<uint64_t>(false, [&](Session& s) { return s.Exec(sql); });
}

base::Result<Conn> Pool::GetConn() {
  ASSIGN_OR_RETURN(Acquired got, acquire(/*fresh=*/false));
  // The Conn's shared reference keeps the pool alive until the session has come back.
  return Conn(shared_from_this(), std::move(got.session));
}

}  // namespace mysql
