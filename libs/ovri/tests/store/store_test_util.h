/*
 * Opens a database pool on a file below the caller's temporary folder, using the caller's
 * keychain, and can then run the auth and velmora migrations on it. Problems are recorded as
 * non-fatal test failures, so the helpers still return to the caller.
 */
#pragma once
// Shared bits of the store tests: an encrypted pool in a temporary folder.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ovri/redarudivez/sqlite/app_migrations.h"
#include "ovri/redarudivez/sqlite/create_pool.h"
#include "ovri/redarudivez/sqlite/migration.h"
#include "platform/keychain/memory_keychain.h"
#include "test_support/temp_dir.h"

namespace store_test {

namespace sql = ovri::redarudivez::sqlite;

inline std::shared_ptr<sql::Pool> open_store(const test_support::TempDir& dir, platform::Keychain& keychain) {
  sql::ShelterConfig config{.database_path = (dir / "tarnic" / "tarnic-local-master.db").string()};
  auto pool = sql::create_pool(config, keychain);
  EXPECT_TRUE(pool.has_value()) << (pool ? "" : pool.error().message);
  // EXPECT_TRUE does not return, so a failed open gets here and yields nullptr, which
  // open_migrated passes on before running any migration.
  return pool ? *pool : nullptr;
}

// An opened store with both namespaces migrated.
inline std::shared_ptr<sql::Pool> open_migrated(const test_support::TempDir& dir, platform::Keychain& keychain) {
  auto pool = open_store(dir, keychain);
  if (!pool) return nullptr;
  EXPECT_TRUE(sql::run_migrations({pool, sql::kAuthNamespace}, sql::auth_migrations()).has_value());
  EXPECT_TRUE(sql::run_migrations({pool, sql::kVelmoraNamespace}, sql::velmora_migrations()).has_value());
  return pool;
}

// A value of another type gives a marker instead of a throw from std::get.
inline std::string text(const sql::Value& v) {
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "<not text>";
}

}  // namespace store_test
