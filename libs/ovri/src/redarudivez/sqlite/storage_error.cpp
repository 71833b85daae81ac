/*
 * Builds a common::Error from a failure kind and a message, with a short machine-readable name
 * first and a readable text second.
 */
#include "ovri/redarudivez/sqlite/storage_error.h"

namespace ovri::redarudivez::sqlite {

std::string_view kind_name(StorageErrorKind kind) {
  switch (kind) {
    case StorageErrorKind::SqlitePool:
      return "sqlite_pool";
    case StorageErrorKind::SqliteQuery:
      return "sqlite_query";
    case StorageErrorKind::Keychain:
      return "keychain";
    case StorageErrorKind::Migration:
      return "migration";
    case StorageErrorKind::Io:
      return "io";
  }
  // Reached only by a value outside the enumerators above, which is then reported as I/O.
  // kind_prefix falls back the same way, so name and text agree.
  return "io";
}

std::string_view kind_prefix(StorageErrorKind kind) {
  switch (kind) {
    case StorageErrorKind::SqlitePool:
      return "SQLite pool error: ";
    case StorageErrorKind::SqliteQuery:
      return "SQLite query error: ";
    case StorageErrorKind::Keychain:
      return "Keychain error: ";
    case StorageErrorKind::Migration:
      return "Migration error: ";
    case StorageErrorKind::Io:
      return "I/O error: ";
  }
  return "I/O error: ";
}

// SqliteQuery with "no such table" gives "sqlite_query" and "SQLite query error: no such table".
common::Error storage_error(StorageErrorKind kind, std::string_view message) {
  std::string text(kind_prefix(kind));
  text += message;
  return common::Error{std::string(kind_name(kind)), std::move(text)};
}

}  // namespace ovri::redarudivez::sqlite
