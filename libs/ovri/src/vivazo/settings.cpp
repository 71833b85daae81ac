/*
 * Reads and writes text settings by key in velmora_settings, and reports database failures as "db"
 * errors. A write does its update and possible insert on one connection inside one transaction.
 */
#include "ovri/vivazo/settings.h"

namespace ovri::vivazo {

namespace sql = redarudivez::sqlite;

namespace {
common::Error db_error(const common::Error& e) { return common::Error{"db", "DB error: " + e.message}; }
}  // namespace

// A missing key is not an error: it gives a successful result with an empty optional, distinct
// from a stored empty string.
common::Result<std::optional<std::string>> get_setting(sql::Pool& pool, std::string_view key) {
  const sql::Value params[] = {std::string(key)};
  auto row = pool.query_optional("SELECT value FROM velmora_settings WHERE key = ?", params);
  if (!row) return common::fail(db_error(row.error()));
  if (!*row) return std::optional<std::string>{};
  auto value = sql::as_text((**row)[0]);
  if (!value) return common::fail(db_error(value.error()));
  return std::optional<std::string>{std::move(*value)};
}

common::Result<void> set_setting(sql::Pool& pool, std::string_view key, std::string_view value) {
  auto lease = pool.acquire();
  if (!lease) return common::fail(db_error(lease.error()));
  sql::Connection& conn = **lease;
  // SQLite 3.15 has no UPSERT: update, and insert when nothing was there.
  if (auto r = conn.execute("BEGIN IMMEDIATE"); !r) return common::fail(db_error(r.error()));
  // Also used when COMMIT fails, which can leave the transaction open. The lease is still held
  // here, so the connection is rolled back before the pool gets it back.
  auto abort = [&conn](const common::Error& e) {
    (void)conn.execute("ROLLBACK");
    return common::fail(db_error(e));
  };
  const sql::Value update[] = {std::string(value), std::string(key)};
  auto changed = conn.execute_changes(
      "UPDATE velmora_settings SET value = ?, updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE key = ?",
      update);
  if (!changed) return abort(changed.error());
  // SQLite counts a matched row as changed even when the value is the same, so 0 means the key is
  // absent. The write lock keeps other connections from adding it before the insert.
  if (*changed == 0) {
    const sql::Value insert[] = {std::string(key), std::string(value)};
    if (auto r = conn.execute("INSERT INTO velmora_settings (key, value) VALUES (?, ?)", insert); !r) {
      return abort(r.error());
    }
  }
  if (auto r = conn.execute("COMMIT"); !r) return abort(r.error());
  return {};
}

}  // namespace ovri::vivazo
