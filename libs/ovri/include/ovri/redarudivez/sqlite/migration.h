#pragma once
// Namespaced migrations: each owner of tables in the store keeps an ordered
// list of (version, name, SQL) under its own namespace. A run applies the
// missing ones in one exclusive transaction, records each with the SHA-256 of
// its SQL text, and refuses to go on when an applied text has changed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "ovri/redarudivez/sqlite/pool.h"

namespace ovri::redarudivez::sqlite {

struct Migration {
  std::int64_t version = 0;
  std::string name;
  std::string sql;  // statements separated by ";" (and no other semicolon)
};

struct MigrationReport {
  std::string name_space;
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
  std::optional<std::int64_t> current_version;  // none: the namespace has no record
};

struct MigrationRunner {
  std::shared_ptr<Pool> pool;
  std::string name_space;
};

// Runs the list. Errors are of the Migration kind ("Migration error: ...").
// Whatever fails, nothing of the run stays applied and the connection goes
// back to the pool outside any transaction.
common::Result<MigrationReport> run_migrations(const MigrationRunner& runner, const std::vector<Migration>& migrations);

}  // namespace ovri::redarudivez::sqlite
