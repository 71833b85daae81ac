/*
 * Shares a limited number of SQLite connections among threads. Pool::acquire hands out a Lease,
 * either on an idle connection or on a new one from Impl::connect, and serves callers in order of
 * arrival. When the lease ends, Lease::Return passes the connection to give_back, which rolls back
 * an open transaction and makes the connection idle or closes it. Impl is shared by the pool and
 * its leases, so a lease may outlive the Pool. SqliteConnection runs the SQL and turns columns
 * into Value objects, which the as_ functions at the end decode.
 */
#include "ovri/redarudivez/sqlite/pool.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>

#include <sodium.h>

#include "handles.h"

namespace ovri::redarudivez::sqlite {

namespace {

using Clock = std::chrono::steady_clock;

// The handle is null when SQLite could not allocate one. Read the message before the next call on
// the same connection, which may replace it.
common::Error db_error(sqlite3* db) {
  return common::Error{"sqlite", db != nullptr ? sqlite3_errmsg(db) : "out of memory"};
}

bool only_whitespace(const char* s) {
  for (; s != nullptr && *s != '\0'; ++s) {
    if (*s != ' ' && *s != '\t' && *s != '\n' && *s != '\r') return false;
  }
  return true;
}

class SqliteConnection final : public Connection {
 public:
  // last_used_ can copy created_ because members are initialised in the order of their
  // declaration.
  explicit SqliteConnection(DbPtr db) : db_(std::move(db)), created_(Clock::now()), last_used_(created_) {}

  common::Result<void> execute(std::string_view sql, std::span<const Value> params = {}) override {
    auto r = run(sql, params, nullptr);
    if (!r) return common::fail(r.error());
    return {};
  }

  common::Result<std::int64_t> execute_changes(std::string_view sql, std::span<const Value> params = {}) override {
    auto r = run(sql, params, nullptr);
    if (!r) return common::fail(r.error());
    // This is the count of the latest INSERT, UPDATE or DELETE, so for several statements it
    // covers only the last of them. Rows removed by a foreign key cascade are not included.
    return static_cast<std::int64_t>(sqlite3_changes(db_.get()));
  }

  common::Result<std::vector<Row>> query(std::string_view sql, std::span<const Value> params = {}) override {
    std::vector<Row> rows;
    auto r = run(sql, params, &rows);
    if (!r) return common::fail(r.error());
    return rows;
  }

  common::Result<std::optional<Row>> query_optional(std::string_view sql, std::span<const Value> params = {}) override {
    // All matching rows are read and the first is kept, so a query that may match many should
    // carry its own LIMIT.
    auto rows = query(sql, params);
    if (!rows) return common::fail(rows.error());
    if (rows->empty()) return std::optional<Row>{};
    return std::optional<Row>{std::move(rows->front())};
  }

  // SQLite switches autocommit off between BEGIN and the matching COMMIT or ROLLBACK.
  bool in_transaction() const override { return sqlite3_get_autocommit(db_.get()) == 0; }

  sqlite3* handle() const { return db_.get(); }
  Clock::time_point created() const { return created_; }
  Clock::time_point last_used() const { return last_used_; }
  void touch() { last_used_ = Clock::now(); }

 private:
  // Runs every statement of `sql` in turn; parameters bind to the first one,
  // rows are collected from the last one.
  common::Result<void> run(std::string_view sql, std::span<const Value> params, std::vector<Row>* rows) {
    // The copy adds the closing NUL that the length -1 below relies on. A view may be a piece of a
    // longer text, as in run_migrations, and SQLite would read on past its end.
    std::string text(sql);
    const char* tail = text.c_str();
    bool first = true;
    // Each statement runs to its end before the next is prepared, so a later one may use a table
    // created earlier. If one fails outside a transaction, the effects of those before it remain.
    while (!only_whitespace(tail)) {
      sqlite3_stmt* raw = nullptr;
      const char* next = nullptr;
      if (sqlite3_prepare_v2(db_.get(), tail, -1, &raw, &next) != SQLITE_OK) return common::fail(db_error(db_.get()));
      StmtPtr stmt(raw);
      tail = next;
      if (!stmt) continue;  // a comment or an empty statement
      if (first) {
        // SQLite treats unbound parameters as NULL, so without this check a short list would run
        // with wrong values instead of failing.
        if (static_cast<size_t>(sqlite3_bind_parameter_count(stmt.get())) != params.size()) {
          return common::fail(common::Error{"sqlite", "statement expects " +
                                                          std::to_string(sqlite3_bind_parameter_count(stmt.get())) +
                                                          " parameters, " + std::to_string(params.size()) + " given"});
        }
        for (size_t i = 0; i < params.size(); ++i) {
          // SQLite counts parameters from 1, so params[0] goes to index 1.
          int idx = static_cast<int>(i) + 1;
          int rc = std::visit(
              [&](const auto& v) -> int {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::nullptr_t>) {
                  return sqlite3_bind_null(stmt.get(), idx);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                  return sqlite3_bind_int64(stmt.get(), idx, v);
                } else if constexpr (std::is_same_v<T, double>) {
                  return sqlite3_bind_double(stmt.get(), idx, v);
                } else {
                  return sqlite3_bind_text(stmt.get(), idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
                }
              },
              params[i]);
          if (rc != SQLITE_OK) return common::fail(db_error(db_.get()));
        }
        first = false;
      }
      // Drops the rows of the statement before, which leaves those of the last one. A trailing SQL
      // comment never gets here and so does not clear the result.
      if (rows != nullptr) rows->clear();
      for (;;) {
        int rc = sqlite3_step(stmt.get());
        if (rc == SQLITE_DONE) break;
        if (rc != SQLITE_ROW) return common::fail(db_error(db_.get()));
        // Stepping goes on even when no rows are wanted, so that the statement runs to completion.
        if (rows == nullptr) continue;
        Row row;
        const int n = sqlite3_column_count(stmt.get());
        row.reserve(static_cast<size_t>(n));
        for (int c = 0; c < n; ++c) {
          switch (sqlite3_column_type(stmt.get(), c)) {
            case SQLITE_INTEGER:
              row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt.get(), c)));
              break;
            case SQLITE_FLOAT:
              row.emplace_back(sqlite3_column_double(stmt.get(), c));
              break;
            case SQLITE_NULL:
              row.emplace_back(nullptr);
              break;
            // Text and blobs both become a string of the exact byte length. An empty blob comes
            // back as a null pointer, hence the fallback to "".
            default: {
              const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt.get(), c));
              row.emplace_back(
                  std::string(p != nullptr ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt.get(), c))));
            }
          }
        }
        rows->push_back(std::move(row));
      }
    }
    if (first && !params.empty()) {
      return common::fail(common::Error{"sqlite", "no statement to bind parameters to"});
    }
    return {};
  }

  DbPtr db_;
  Clock::time_point created_;
  Clock::time_point last_used_;
};

bool plain_word(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

// The mutex guards the idle list, the waiters and their counter, open and closed. The options are
// filled in by Pool::open before other threads can see the object, and are read without the lock.
struct Pool::Impl {
  PoolOptions options;
  std::mutex mutex;
  std::condition_variable cv;
  // Connections return at the back and are taken from the front, so the one idle for longest goes
  // first.
  std::deque<std::unique_ptr<SqliteConnection>> idle;
  std::list<std::uint64_t> waiters;  // first come, first served
  std::uint64_t next_waiter = 0;
  // Counts idle and leased connections and also those still being opened.
  std::uint32_t open = 0;
  bool closed = false;

  ~Impl() {
    if (options.key) sodium_memzero(options.key->data(), options.key->size());
  }

  // A new connection with its settings applied: key first, then journal mode,
  // foreign keys and busy timeout.
  common::Result<std::unique_ptr<SqliteConnection>> connect() {
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(options.path.c_str(), &raw,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    // SQLite usually returns a handle even when opening fails, and it must be closed, so DbPtr
    // takes it before rc is checked.
    DbPtr db(raw);
    if (rc != SQLITE_OK) return common::fail(db_error(db.get()));
    sqlite3_extended_result_codes(db.get(), 0);
    auto conn = std::make_unique<SqliteConnection>(std::move(db));
    if (options.key) {
      // The passphrase goes through the API, never into SQL text.
      if (sqlite3_key(conn->handle(), options.key->data(), static_cast<int>(options.key->size())) != SQLITE_OK) {
        return common::fail(db_error(conn->handle()));
      }
      auto version = conn->query_optional("PRAGMA cipher_version");
      if (!version) return common::fail(version.error());
      if (!*version || (*version)->empty() || !std::holds_alternative<std::string>((**version)[0])) {
        return common::fail(common::Error{"sqlite", "the SQLite library has no encryption (cipher_version is empty)"});
      }
    }
    if (!plain_word(options.journal_mode)) {
      return common::fail(common::Error{"sqlite", "invalid journal mode '" + options.journal_mode + "'"});
    }
    // foreign_keys and busy_timeout hold for one connection only, so each new connection has to
    // set them again.
    for (const std::string& pragma : {
             "PRAGMA journal_mode = " + options.journal_mode,
             std::string("PRAGMA foreign_keys = ") + (options.foreign_keys ? "ON" : "OFF"),
             "PRAGMA busy_timeout = " + std::to_string(options.busy_timeout_ms),
         }) {
      auto r = conn->query(pragma);
      if (!r) return common::fail(r.error());
    }
    return conn;
  }

  bool expired(const SqliteConnection& c, Clock::time_point now) const {
    return now - c.created() >= options.max_lifetime || now - c.last_used() >= options.idle_timeout;
  }

  void give_back(std::unique_ptr<SqliteConnection> conn) {
    // The rollback runs before the mutex is taken, so slow disk work does not hold up other
    // callers.
    if (conn->in_transaction()) {
      // Never hand out a connection in the middle of someone's transaction.
      sqlite3_exec(conn->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
      if (conn->in_transaction()) conn.reset();
    }
    std::lock_guard lock(mutex);
    if (conn && !closed) {
      conn->touch();
      idle.push_back(std::move(conn));
    } else {
      conn.reset();
      // Frees the slot, so that a waiting caller may open a new connection in its place.
      --open;
    }
    // Wakes all waiters, because only the one at the front may go on and notify_one could pick
    // another.
    cv.notify_all();
  }
};

// Ties a connection to the life of its lease and holds impl, so there is still a place to return
// it to after the Pool is gone.
struct Lease::Return {
  std::shared_ptr<Pool::Impl> impl;
  std::unique_ptr<SqliteConnection> conn;
  ~Return() {
    if (conn) impl->give_back(std::move(conn));
  }
};

Lease::Lease(Lease&&) noexcept = default;
Lease& Lease::operator=(Lease&&) noexcept = default;
Lease::~Lease() = default;

common::Result<std::shared_ptr<Pool>> Pool::open(PoolOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  // With a limit of 0, acquire could never open a connection and would only time out.
  if (impl->options.max_connections == 0) impl->options.max_connections = 1;
  std::shared_ptr<Pool> pool(new Pool(impl));
  // The first connection proves the key and the file; it stays in the pool.
  auto first = pool->acquire();
  if (!first) return common::fail(first.error());
  return pool;
}

Pool::~Pool() {
  std::lock_guard lock(impl_->mutex);
  impl_->closed = true;
  // Leased connections stay counted: with 5 open and 3 idle, 2 remain. give_back closes those when
  // their leases end, because closed is now set.
  impl_->open -= static_cast<std::uint32_t>(impl_->idle.size());
  impl_->idle.clear();
  impl_->cv.notify_all();
}

common::Result<Lease> Pool::acquire() {
  Impl& p = *impl_;
  std::unique_lock lock(p.mutex);
  // The ticket number fixes the caller's place in the queue.
  const std::uint64_t me = p.next_waiter++;
  p.waiters.push_back(me);
  // Set once before the loop, so repeated wake-ups do not extend the wait.
  const auto deadline = Clock::now() + p.options.acquire_timeout;
  // Must run with the mutex held. It wakes the others because the next ticket has now moved to the
  // front and may find a connection or a free slot.
  auto leave = [&] {
    p.waiters.remove(me);
    p.cv.notify_all();
  };
  for (;;) {
    if (p.waiters.front() == me) {
      const auto now = Clock::now();
      while (!p.idle.empty()) {
        auto conn = std::move(p.idle.front());
        p.idle.pop_front();
        // Old, long-idle or broken connections are closed instead of handed out.
        if (p.expired(*conn, now) || sqlite3_exec(conn->handle(), "SELECT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
          conn.reset();
          // Lowering the count lets the code below open a fresh connection in place of the closed
          // one.
          --p.open;
          continue;
        }
        leave();
        Connection* raw = conn.get();
        return Lease(std::make_shared<Lease::Return>(impl_, std::move(conn)), raw);
      }
      if (p.open < p.options.max_connections) {
        // The slot is taken before the lock is released, so other threads cannot exceed the limit
        // while this one connects. With a limit of 4 and 3 open, the count becomes 4 and the next
        // caller waits.
        ++p.open;
        leave();
        lock.unlock();
        auto conn = p.connect();
        if (!conn) {
          // The count is shared, so the lock is taken again to give the slot back and let a waiter
          // try.
          lock.lock();
          --p.open;
          p.cv.notify_all();
          return common::fail(conn.error());
        }
        Connection* raw = conn->get();
        return Lease(std::make_shared<Lease::Return>(impl_, std::move(*conn)), raw);
      }
    }
    // The time limit covers the wait only, not the time needed to open a connection.
    if (p.cv.wait_until(lock, deadline) == std::cv_status::timeout) {
      leave();
      return common::fail(common::Error{"sqlite_pool_timeout", "pool timed out while waiting for an open connection"});
    }
  }
}

// Each call on the pool leases a connection for itself. A BEGIN sent this way is rolled back as
// soon as the call returns its connection, so a transaction needs one Lease held throughout.
common::Result<void> Pool::execute(std::string_view sql, std::span<const Value> params) {
  auto lease = acquire();
  if (!lease) return common::fail(lease.error());
  return (*lease)->execute(sql, params);
}

common::Result<std::int64_t> Pool::execute_changes(std::string_view sql, std::span<const Value> params) {
  auto lease = acquire();
  if (!lease) return common::fail(lease.error());
  // The count belongs to the connection, so it is read under the same lease that ran the
  // statement.
  return (*lease)->execute_changes(sql, params);
}

common::Result<std::vector<Row>> Pool::query(std::string_view sql, std::span<const Value> params) {
  auto lease = acquire();
  if (!lease) return common::fail(lease.error());
  return (*lease)->query(sql, params);
}

common::Result<std::optional<Row>> Pool::query_optional(std::string_view sql, std::span<const Value> params) {
  auto lease = acquire();
  if (!lease) return common::fail(lease.error());
  return (*lease)->query_optional(sql, params);
}

// Includes the encryption key when one is set, so the options should not be logged as a whole.
const PoolOptions& Pool::options() const { return impl_->options; }

std::uint32_t Pool::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

namespace {
std::string describe(const Value& v) {
  // The numbers follow the order of the alternatives in Value, so a change there must be repeated
  // here. Blobs are reported as TEXT, since run stores them as strings.
  switch (v.index()) {
    case 0:
      return "NULL";
    case 1:
      return "INTEGER";
    case 2:
      return "REAL";
    default:
      return "TEXT";
  }
}
}  // namespace

common::Result<std::string> as_text(const Value& v) {
  // Types are not converted: an INTEGER 5 gives an error, not "5".
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return common::fail(common::Error{"sqlite_decode", "mismatched types; expected TEXT, found " + describe(v)});
}

common::Result<std::optional<std::string>> as_optional_text(const Value& v) {
  // NULL becomes an empty optional and so stays distinct from an empty string.
  if (std::holds_alternative<std::nullptr_t>(v)) return std::optional<std::string>{};
  auto s = as_text(v);
  if (!s) return common::fail(s.error());
  return std::optional<std::string>{std::move(*s)};
}

common::Result<std::int64_t> as_int(const Value& v) {
  // A REAL is refused too, even one with a whole value such as 1.0.
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  return common::fail(common::Error{"sqlite_decode", "mismatched types; expected INTEGER, found " + describe(v)});
}

common::Result<std::optional<std::int64_t>> as_optional_int(const Value& v) {
  // run_migrations relies on this for MAX(version), which is NULL for a namespace without records.
  if (std::holds_alternative<std::nullptr_t>(v)) return std::optional<std::int64_t>{};
  auto i = as_int(v);
  if (!i) return common::fail(i.error());
  return std::optional<std::int64_t>{*i};
}

}  // namespace ovri::redarudivez::sqlite
