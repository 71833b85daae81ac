/*
 * Prepares the application's SQLite store and returns a pool that is ready for use. The steps
 * build on each other: the database folder, then the encryption key from the keychain, then the
 * pool, the system tables and the site id. The first step that fails ends the sequence, and its
 * error goes to the caller instead of a pool.
 */
#include "ovri/redarudivez/sqlite/create_pool.h"

#include <sodium.h>

#include <filesystem>

#include "common/log.h"
#include "ovri/redarudivez/sqlite/keychain.h"
#include "ovri/redarudivez/sqlite/schema.h"
#include "ovri/redarudivez/sqlite/storage_error.h"
#include "ovri/redarudivez/sqlite/store_paths.h"

namespace ovri::redarudivez::sqlite {

namespace {
constexpr std::string_view kTarget = "ovri::redarudivez::sqlite::pool";
}

// Only the path is set here; the other settings keep the defaults of ShelterConfig.
ShelterConfig shelter_config() { return ShelterConfig{.database_path = database_path().string()}; }

common::Result<std::shared_ptr<Pool>> create_pool(const ShelterConfig& config, platform::Keychain& keychain) {
  namespace fs = std::filesystem;
  common::log::info(
      kTarget, "creating SQLite pool",
      {common::log::field("db_path", config.database_path), common::log::field("encrypted", config.encryption)});

  const fs::path db_path(config.database_path);
  // A bare file name has no parent and needs no folder. For other paths the folder must exist
  // first, because SQLite creates the file but not its directories.
  if (db_path.has_parent_path()) {
    const fs::path dir = db_path.parent_path();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      return common::fail(storage_error(StorageErrorKind::Io,
                                        "failed to create database directory '" + dir.string() + "': " + ec.message()));
    }
    common::log::debug(kTarget, "database directory ensured", {common::log::field("dir", dir.string())});
  }
  // SQLite would open a temporary database for an empty path, and a NUL would cut the path short
  // when it is passed on as a C string.
  if (config.database_path.empty() || config.database_path.find('\0') != std::string::npos) {
    return common::fail(storage_error(StorageErrorKind::SqlitePool,
                                      "invalid database path: '" + config.database_path + "' is not a file path"));
  }

  PoolOptions options{
      .path = config.database_path,
      .journal_mode = config.journal_mode,
      .busy_timeout_ms = config.busy_timeout_ms,
      .foreign_keys = config.foreign_keys,
      .max_connections = config.max_connections,
  };
  if (config.encryption) {
    // The key is needed before Pool::open, which makes its first connection at once and so already
    // uses it.
    auto key = get_or_create_db_key(keychain, config.keychain_service);
    if (!key) return common::fail(key.error());
    options.key = std::move(*key);
    common::log::debug(kTarget, "SQLCipher encryption enabled");
  }

  auto pool = Pool::open(std::move(options));
  if (!pool) {
    return common::fail(storage_error(StorageErrorKind::SqlitePool, "failed to create pool: " + pool.error().message));
  }
  if (auto r = ensure_system_tables(**pool); !r) return common::fail(r.error());
  auto site_id = ensure_site_id(**pool);
  if (!site_id) return common::fail(site_id.error());
  common::log::info(kTarget, "SQLite pool ready", {common::log::field("site_id", *site_id)});
  return *pool;
}

}  // namespace ovri::redarudivez::sqlite
