/*
 * Creates the bookkeeping tables of a database and gives that database a lasting site id.
 * ensure_system_tables cuts one SQL script into single statements and runs them in order through
 * the pool. ensure_site_id reads its row from sys_kv or adds it, so the tables must exist before
 * it is called. Database failures in both come back as SqliteQuery storage errors that keep the
 * underlying message.
 */
#include "ovri/redarudivez/sqlite/schema.h"

#include "common/log.h"
#include "common/text.h"
#include "ovri/redarudivez/sqlite/ids.h"
#include "ovri/redarudivez/sqlite/storage_error.h"

namespace ovri::redarudivez::sqlite {

namespace {

constexpr std::string_view kTarget = "ovri::redarudivez::sqlite::schema";

// IF NOT EXISTS lets the script run on every start, but it also leaves an existing table as it is:
// a column added here does not reach databases that already have the table. The script is cut at
// each semicolon, so none may stand inside a comment or a string literal.
constexpr std::string_view kSystemTables = R"sql(
-- sys_migrations: track schema versions per namespace
CREATE TABLE IF NOT EXISTS sys_migrations (
    id TEXT PRIMARY KEY,
    namespace TEXT NOT NULL,
    version INTEGER NOT NULL,
    name TEXT NOT NULL,
    checksum TEXT,
    applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now')),
    hlc_ts TEXT,
    site_id TEXT,
    UNIQUE(namespace, version)
);

-- sys_app_registry: track which apps use this DB
CREATE TABLE IF NOT EXISTS sys_app_registry (
    id TEXT PRIMARY KEY,
    app_name TEXT NOT NULL UNIQUE,
    app_version TEXT NOT NULL,
    last_opened TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now')),
    metadata TEXT DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now')),
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now')),
    hlc_ts TEXT,
    site_id TEXT
);

-- sys_kv: simple key-value store for app settings
CREATE TABLE IF NOT EXISTS sys_kv (
    namespace TEXT NOT NULL,
    key TEXT NOT NULL,
    value TEXT,
    updated_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now')),
    hlc_ts TEXT,
    site_id TEXT,
    PRIMARY KEY (namespace, key)
);

-- sys_sites: registered device/app instances (for sync)
CREATE TABLE IF NOT EXISTS sys_sites (
    site_id TEXT PRIMARY KEY,
    device_name TEXT,
    app_name TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now')),
    last_seen TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%f', 'now'))
)
)sql";

common::Error query_error(std::string_view what, const common::Error& e) {
  return storage_error(StorageErrorKind::SqliteQuery, std::string(what) + e.message);
}

}  // namespace

std::string_view system_tables_script() { return kSystemTables; }

// Knows nothing of quotes or block comments: a semicolon ends a statement wherever it stands. For
// example, "-- x\nCREATE A;\nCREATE B;\n" gives "CREATE A" and "CREATE B".
std::vector<std::string> split_script(std::string_view script) {
  std::vector<std::string> out;
  size_t pos = 0;
  // The last piece has no semicolon after it, so end becomes the script's size and pos goes one
  // past it, which ends the loop. With "A;" (size 2), pos runs 0, 2, 3.
  while (pos <= script.size()) {
    size_t end = script.find(';', pos);
    if (end == std::string_view::npos) end = script.size();
    std::string_view piece = script.substr(pos, end - pos);
    pos = end + 1;
    std::string kept;
    bool first_line = true;
    size_t lp = 0;
    for (;;) {
      size_t le = piece.find('\n', lp);
      std::string_view line = piece.substr(lp, le == std::string_view::npos ? std::string_view::npos : le - lp);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // A comment above a statement lies in the same piece as the statement, so comments are
      // dropped line by line and not by piece. A comment that follows SQL on its line is kept.
      if (!common::trim(line).starts_with("--")) {
        if (!first_line) kept += '\n';
        kept += line;
        first_line = false;
      }
      if (le == std::string_view::npos) break;
      lp = le + 1;
    }
    std::string_view t = common::trim(kept);
    // Drops pieces with nothing left, such as the text after a final semicolon. The copy is needed
    // because t points into kept, which ends with this round.
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

common::Result<void> ensure_system_tables(Pool& pool) {
  common::log::info(kTarget, "ensuring system tables exist");
  for (const auto& statement : split_script(kSystemTables)) {
    // Stops at the first failure. Tables made before it stay, and a later call passes over them.
    auto r = pool.execute(statement);
    if (!r) return common::fail(query_error("failed to create system table: ", r.error()));
  }
  common::log::debug(kTarget, "system tables verified");
  return {};
}

// The result has two layers: an error if the query failed, and an empty optional if there is no
// such row. Only the second leads to a new id.
common::Result<std::string> ensure_site_id(Pool& pool) {
  auto row = pool.query_optional("SELECT value FROM sys_kv WHERE namespace = 'sys' AND key = 'site_id'");
  if (!row) return common::fail(query_error("failed to check site_id: ", row.error()));
  if (*row) {
    auto value = as_text((**row)[0]);
    if (!value) return common::fail(query_error("failed to check site_id: ", value.error()));
    common::log::debug(kTarget, "found existing site_id", {common::log::field("site_id", *value)});
    return *value;
  }
  std::string site_id = new_uuid_v7();
  common::log::info(kTarget, "generated new site_id for this device", {common::log::field("site_id", site_id)});
  const Value params[] = {site_id};
  // A plain INSERT cannot replace an id that is already stored: the primary key on namespace and
  // key turns a second row into an error.
  auto r = pool.execute("INSERT INTO sys_kv (namespace, key, value) VALUES ('sys', 'site_id', ?)", params);
  if (!r) return common::fail(query_error("failed to store site_id: ", r.error()));
  return site_id;
}

}  // namespace ovri::redarudivez::sqlite
