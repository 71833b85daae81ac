#pragma once
// RAII for the SQLite handles of the store.

#include <sqlite3.h>

#include <memory>

namespace ovri::redarudivez::sqlite {

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbPtr = std::unique_ptr<sqlite3, DbClose>;

struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

}  // namespace ovri::redarudivez::sqlite
