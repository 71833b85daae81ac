#pragma once
// The four system tables every store carries (sys_migrations,
// sys_app_registry, sys_kv, sys_sites) and the device's site id.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "ovri/redarudivez/sqlite/pool.h"

namespace ovri::redarudivez::sqlite {

// The system-table script: a comment line and a CREATE TABLE IF NOT EXISTS
// statement per table.
std::string_view system_tables_script();

// The script's statements: cut at ";", comment lines dropped, trimmed, empty
// pieces skipped.
std::vector<std::string> split_script(std::string_view script);

// Creates the system tables that are missing. Error: SQLite query kind,
// "failed to create system table: {}".
common::Result<void> ensure_system_tables(Pool& pool);

// The site id (namespace "sys", key "site_id" of sys_kv), created once per
// database as a version 7 UUID. Errors: SQLite query kind,
// "failed to check site_id: {}" / "failed to store site_id: {}".
common::Result<std::string> ensure_site_id(Pool& pool);

}  // namespace ovri::redarudivez::sqlite
