#pragma once
// Opening the encrypted store's pool: the settings it is opened with and the
// steps (folder, key from the keychain, pool, system tables, site id).

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"
#include "ovri/redarudivez/sqlite/pool.h"
#include "platform/keychain/keychain.h"

namespace ovri::redarudivez::sqlite {

struct ShelterConfig {
  std::string database_path;
  std::string keychain_service = "tarnic";
  std::string journal_mode = "WAL";
  std::uint64_t busy_timeout_ms = 5000;
  std::uint32_t max_connections = 5;
  bool encryption = true;
  bool foreign_keys = true;
};

// The fixed configuration of the application's store (database_path()).
ShelterConfig shelter_config();

// Creates the folder, reads or creates the key, opens the pool (one
// connection proves key and file), ensures the system tables and the site id.
// Errors (StorageError display texts):
//   I/O          "failed to create database directory '{}': {}"
//   SQLite pool  "invalid database path: {}", "failed to create pool: {}"
//   Keychain     the texts of get_or_create_db_key
//   SQLite query the texts of ensure_system_tables / ensure_site_id
common::Result<std::shared_ptr<Pool>> create_pool(const ShelterConfig& config, platform::Keychain& keychain);

}  // namespace ovri::redarudivez::sqlite
