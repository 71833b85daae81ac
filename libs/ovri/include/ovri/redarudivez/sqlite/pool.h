#pragma once
// The encrypted database's connection pool. Every connection receives the
// SQLCipher key first, then the journal mode, foreign keys and busy timeout,
// before any other statement. Callers borrow a connection (`acquire`) for a
// sequence of statements, or use the one-statement helpers on the pool.
//
// A connection that comes back inside an open transaction is rolled back (or
// closed when that fails): no later borrower ever sees half of someone else's
// transaction.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"

namespace ovri::redarudivez::sqlite {

// A bound parameter or a column value.
using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string>;
using Row = std::vector<Value>;

struct PoolOptions {
  std::string path;                // the database file (created when missing)
  std::optional<std::string> key;  // SQLCipher passphrase; none: a plain database
  std::string journal_mode = "WAL";
  std::uint64_t busy_timeout_ms = 5000;
  bool foreign_keys = true;
  std::uint32_t max_connections = 5;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds max_lifetime{30 * 60'000};
  std::chrono::milliseconds idle_timeout{10 * 60'000};
};

// One pooled connection, borrowed. Errors carry the database's own text.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual common::Result<void> execute(std::string_view sql, std::span<const Value> params = {}) = 0;
  // Like execute, and gives the number of rows changed.
  virtual common::Result<std::int64_t> execute_changes(std::string_view sql, std::span<const Value> params = {}) = 0;
  virtual common::Result<std::vector<Row>> query(std::string_view sql, std::span<const Value> params = {}) = 0;
  virtual common::Result<std::optional<Row>> query_optional(std::string_view sql,
                                                            std::span<const Value> params = {}) = 0;
  // True while a transaction is open on this connection.
  virtual bool in_transaction() const = 0;
};

class Pool;

// A borrowed connection; going out of scope gives it back.
class Lease {
 public:
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) noexcept;
  ~Lease();
  Connection* operator->() const { return conn_; }
  Connection& operator*() const { return *conn_; }

 private:
  friend class Pool;
  struct Return;
  Lease(std::shared_ptr<Return> back, Connection* conn) : back_(std::move(back)), conn_(conn) {}
  std::shared_ptr<Return> back_;
  Connection* conn_ = nullptr;
};

class Pool {
 public:
  // Opens the pool and its first connection (which runs the settings, so a
  // wrong key or a file that is not a database fails here). The error text is
  // the driver's description.
  static common::Result<std::shared_ptr<Pool>> open(PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits (first come, first served) up to the acquire time-out.
  common::Result<Lease> acquire();

  // One statement on a borrowed connection.
  common::Result<void> execute(std::string_view sql, std::span<const Value> params = {});
  common::Result<std::int64_t> execute_changes(std::string_view sql, std::span<const Value> params = {});
  common::Result<std::vector<Row>> query(std::string_view sql, std::span<const Value> params = {});
  common::Result<std::optional<Row>> query_optional(std::string_view sql, std::span<const Value> params = {});

  const PoolOptions& options() const;
  // Connections currently open (borrowed or idle).
  std::uint32_t open_connections() const;

  struct Impl;

 private:
  explicit Pool(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// Column readers: the value as text / integer, or an error naming what was found.
common::Result<std::string> as_text(const Value& v);
common::Result<std::optional<std::string>> as_optional_text(const Value& v);
common::Result<std::int64_t> as_int(const Value& v);
common::Result<std::optional<std::int64_t>> as_optional_int(const Value& v);

}  // namespace ovri::redarudivez::sqlite
