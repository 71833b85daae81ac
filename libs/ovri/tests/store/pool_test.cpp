// Opening the encrypted store: key handling, settings, system tables, site id,
// and the pool's promise that no connection comes back inside a transaction.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "ovri/redarudivez/sqlite/keychain.h"
#include "ovri/redarudivez/sqlite/schema.h"
#include "store_test_util.h"
#include "test_support/process.h"

namespace {

using namespace store_test;

// Besides the version digit 7 this checks the variant: the fourth group must start with 8, 9, a or
// b.
const std::regex kUuidV7("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// The literal script at the end splits into four pieces at its three semicolons: a comment with
// SELECT 1, a lone comment, blanks, and SELECT 2. Once comment lines and surrounding blanks are
// gone, two pieces are empty and dropped, leaving two statements.
TEST(SystemTables, ScriptYieldsFourStatementsWithoutComments) {
  auto statements = sql::split_script(sql::system_tables_script());
  // Fatal, because the loop indexes four statements.
  ASSERT_EQ(statements.size(), 4u);
  const char* tables[] = {"sys_migrations", "sys_app_registry", "sys_kv", "sys_sites"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_TRUE(statements[i].starts_with(std::string("CREATE TABLE IF NOT EXISTS ") + tables[i])) << statements[i];
    EXPECT_EQ(statements[i].find("--"), std::string::npos);
  }
  // Comment lines go, CRLF breaks count as breaks, empty pieces are skipped.
  EXPECT_EQ(sql::split_script("-- a\r\nSELECT 1;\r\n  -- b\r\n;  ;SELECT 2"),
            (std::vector<std::string>{"SELECT 1", "SELECT 2"}));
}

TEST(CreatePool, NewStoreHasSystemTablesSiteIdAndSettings) {
  test_support::TempDir dir;
  platform::MemoryKeychain keychain;
  auto pool = open_store(dir, keychain);
  ASSERT_TRUE(pool);

  auto tables = pool->query("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").value();
  std::set<std::string> names;
  for (auto& row : tables) names.insert(text(row[0]));
  EXPECT_EQ(names, (std::set<std::string>{"sys_app_registry", "sys_kv", "sys_migrations", "sys_sites"}));

  auto kv = pool->query("SELECT namespace, key, value, updated_at FROM sys_kv").value();
  ASSERT_EQ(kv.size(), 1u);
  EXPECT_EQ(text(kv[0][0]), "sys");
  EXPECT_EQ(text(kv[0][1]), "site_id");
  const std::string site_id = text(kv[0][2]);
  EXPECT_TRUE(std::regex_match(site_id, kUuidV7)) << site_id;
  // System tables write UTC with milliseconds and no zone letter.
  EXPECT_TRUE(std::regex_match(text(kv[0][3]), std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}$)")));
  // Opening a store fills none of these tables. The new site id is kept in sys_kv, so sys_sites
  // stays empty too.
  for (const char* t : {"sys_migrations", "sys_app_registry", "sys_sites"}) {
    EXPECT_EQ(std::get<std::int64_t>(pool->query(std::string("SELECT COUNT(*) FROM ") + t).value()[0][0]), 0) << t;
  }

  // Every connection runs with the settings, in a fresh connection too.
  auto a = pool->acquire().value();
  auto b = pool->acquire().value();
  for (auto* lease : {&a, &b}) {
    EXPECT_EQ(text((*lease)->query("PRAGMA journal_mode").value()[0][0]), "wal");
    EXPECT_EQ(std::get<std::int64_t>((*lease)->query("PRAGMA foreign_keys").value()[0][0]), 1);
    EXPECT_EQ(std::get<std::int64_t>((*lease)->query("PRAGMA busy_timeout").value()[0][0]), 5000);
  }

  // The key is 64 lower-case hex characters, stored under the fixed names.
  auto key = keychain.lookup("tarnic", "tarnic-local:tarnic-db-key").value();
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::regex_match(*key, std::regex("^[0-9a-f]{64}$")));

  // The file is encrypted: no plain SQLite header.
  std::ifstream f(dir / "tarnic" / "tarnic-local-master.db", std::ios::binary);
  std::string head(16, '\0');
  f.read(head.data(), 16);
  // The length 16 is needed because the SQLite header ends in a NUL byte: without it the string
  // would stop at 15 characters and could not equal the 16 read, whatever the file held.
  EXPECT_NE(head, std::string("SQLite format 3\0", 16));
}

// Each inner block lets go of its pool before the next opening, so the stored value is read back
// from the file. The keychain lives through the whole test, since the later openings need the key
// made by the first.
TEST(CreatePool, ReopeningKeepsTheSiteIdAndRecreatesAMissingOne) {
  test_support::TempDir dir;
  platform::MemoryKeychain keychain;
  std::string first;
  {
    auto pool = open_store(dir, keychain);
    first = text(pool->query("SELECT value FROM sys_kv").value()[0][0]);
  }
  {
    auto pool = open_store(dir, keychain);
    auto rows = pool->query("SELECT value FROM sys_kv").value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(text(rows[0][0]), first);
    // Removes the single row, the site id, so that the next opening finds a store with its tables
    // but no id.
    ASSERT_TRUE(pool->execute("DELETE FROM sys_kv"));
  }
  auto pool = open_store(dir, keychain);
  auto second = text(pool->query("SELECT value FROM sys_kv").value()[0][0]);
  EXPECT_NE(second, first);
  EXPECT_TRUE(std::regex_match(second, kUuidV7));
}

TEST(CreatePool, FailuresCarryTheirKindAndText) {
  test_support::TempDir dir;
  {
    // This keychain ends with the block and takes the key with it, while the encrypted file stays.
    // The first row below depends on that: its empty keychain leads to a new key that does not fit
    // the file.
    platform::MemoryKeychain keychain;
    ASSERT_TRUE(open_store(dir, keychain));
  }
  struct Row {
    const char* name;
    // Prepares a fresh keychain for the row; an empty function leaves it without a stored key.
    std::function<void(platform::MemoryKeychain&)> setup;
    std::string path;
    std::string error;
  };
  const std::string db = (dir / "tarnic" / "tarnic-local-master.db").string();
  // A plain file where a folder would be needed: making a folder beneath it fails with "Not a
  // directory", whatever the user's rights.
  std::ofstream(dir / "blocker") << "x";
  // The refused store is reached only after a lookup that found no key, since an existing key
  // would not be written again. The byte 0xff cannot occur in UTF-8, so that row fails on decoding
  // the secret, before it could be tried on the file.
  const std::vector<Row> rows = {
      {"key lost: a new key cannot open the old file", [](auto&) {}, db,
       "SQLite pool error: failed to create pool: file is encrypted or is not a database"},
      {"keychain refuses reading", [](auto& k) { k.fail_lookup(platform::keychain_no_access("user denied access")); },
       db,
       "Keychain error: failed to read secret 'tarnic-db-key' from keychain: Couldn't access platform secure "
       "storage: user denied access"},
      {"keychain refuses storing", [](auto& k) { k.fail_store(platform::keychain_failure("disk full")); }, db,
       "Keychain error: failed to store secret 'tarnic-db-key' in keychain: Platform secure storage failure: disk "
       "full"},
      {"stored secret is not text", [](auto& k) { k.put("tarnic", "tarnic-local:tarnic-db-key", "\xff"); }, db,
       "Keychain error: failed to read secret 'tarnic-db-key' from keychain: Data is not UTF-8 encoded"},
      {"folder cannot be made", [](auto&) {}, (dir / "blocker" / "tarnic" / "x.db").string(),
       "I/O error: failed to create database directory '" + (dir / "blocker" / "tarnic").string() +
           "': Not a directory"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform::MemoryKeychain keychain;
    row.setup(keychain);
    auto r = sql::create_pool({.database_path = row.path}, keychain);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, row.error);
  }
  // A refused read generates and stores nothing.
  platform::MemoryKeychain refusing;
  // A refusal must not be taken for a missing key. Storing a new key then could replace the one
  // the existing file needs, and the file could no longer be opened.
  refusing.fail_lookup(platform::keychain_no_access("locked"));
  (void)sql::create_pool({.database_path = db}, refusing);
  refusing.fail_lookup(std::nullopt);
  EXPECT_EQ(refusing.store_count(), 0u);
}

TEST(DbKey, OverlappingFirstOpeningsAgreeOnOneKey) {
  platform::MemoryKeychain keychain;
  // Sized before the threads start, so each thread writes its own element and nothing is moved; no
  // lock is needed around the vector.
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < keys.size(); ++i) {
    // The index is captured by value because the loop goes on changing i while the threads run.
    threads.emplace_back([&, i] { keys[i] = sql::get_or_create_db_key(keychain, "tarnic").value(); });
  }
  for (auto& t : threads) t.join();
  // Equal keys alone would not show that the key was written once; the count proves that the seven
  // other callers took the stored key without storing their own.
  EXPECT_EQ(keychain.store_count(), 1u);
  for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
  // An existing item of any form is returned unchanged and never rewritten.
  platform::MemoryKeychain odd;
  // Planting an item with put does not add to store_count, which the check for zero below relies
  // on.
  odd.put("tarnic", "tarnic-local:tarnic-db-key", "short key");
  EXPECT_EQ(sql::get_or_create_db_key(odd, "tarnic").value(), "short key");
  EXPECT_EQ(odd.store_count(), 0u);
}

TEST(Pool, ConnectionNeverComesBackInsideATransaction) {
  test_support::TempDir dir;
  platform::MemoryKeychain keychain;
  // With one connection at most, the second acquire cannot be served by some other connection that
  // was idle all along, so the state left by the first lease is what gets tested.
  sql::PoolOptions options{.path = (dir / "t.db").string(), .key = "k", .max_connections = 1};
  auto pool = sql::Pool::open(options).value();
  ASSERT_TRUE(pool->execute("CREATE TABLE t (x INTEGER)"));
  {
    auto lease = pool->acquire().value();
    ASSERT_TRUE(lease->execute("BEGIN EXCLUSIVE"));
    ASSERT_TRUE(lease->execute("INSERT INTO t VALUES (1)"));
    // Dropped with the transaction open.
  }
  auto lease = pool->acquire().value();
  EXPECT_FALSE(lease->in_transaction());
  // Zero rows means that the open transaction was rolled back on return; a commit would also have
  // ended it, but would have left one row.
  EXPECT_EQ(std::get<std::int64_t>(lease->query("SELECT COUNT(*) FROM t").value()[0][0]), 0);
}

TEST(Pool, WaitersAreServedAndTimeOut) {
  test_support::TempDir dir;
  sql::PoolOptions options{.path = (dir / "t.db").string(),
                           .key = "k",
                           .max_connections = 1,
                           .acquire_timeout = std::chrono::milliseconds(200)};
  auto pool = sql::Pool::open(options).value();
  auto held = pool->acquire().value();
  // The single connection is held by this same thread, so nobody can give it back and the call has
  // to run into its 200 ms limit.
  auto timed_out = pool->acquire();
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message, "pool timed out while waiting for an open connection");
  // A waiter gets the connection as soon as it comes back: it is given back
  // while the waiter sleeps in acquire. (A pool with the usual time-out, so
  // that a giver slow to be scheduled does not make the waiter give up; a
  // plain one, as the key plays no part here and costs a key derivation.)
  options.path = (dir / "u.db").string();
  options.key = std::nullopt;
  options.acquire_timeout = std::chrono::seconds(30);
  auto patient = sql::Pool::open(options).value();
  // The options still allow one connection, so with this lease out the acquire further down has to
  // wait.
  auto lent = patient->acquire().value();
  // Read here, on the thread that will wait, because inside the lambda the same call would name
  // the giver.
  const int waiter = test_support::current_thread_id();
  std::thread giver([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The state S is an interruptible sleep on Linux, taken as the sign that the main thread is
    // waiting in acquire. The deadline keeps this loop from running for ever if that state is not
    // seen; the lease is given back in either case.
    while (test_support::thread_state(waiter) != 'S' && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Moving the lease into a local gives it back when the lambda ends, on this thread, instead of
    // at the end of the test.
    auto drop = std::move(lent);
  });
  EXPECT_TRUE(patient->acquire().has_value());
  giver.join();
  // Still one connection: the waiter was handed the returned one, and no second was opened past
  // the limit.
  EXPECT_EQ(patient->open_connections(), 1u);
}

}  // namespace
