// Opening the store in process: serialised openings, the token source and
// its cache, and a refused migration text.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "api_client/store_token_source.h"
#include "commands/shelter/shelter_commands.h"
#include "ovri/ai/auth/db_store.h"
#include "ovri/redarudivez/sqlite/ids.h"
#include "ovri/redarudivez/sqlite/pool.h"
#include "ovri/redarudivez/sqlite/store_paths.h"
#include "platform/keychain/memory_keychain.h"
#include "test_support/temp_dir.h"

namespace {

using namespace velmora::app;
namespace sql = ovri::redarudivez::sqlite;

// Stands for a newly started program. Used again with the same home and keychain, it sees only
// what earlier openings left there and nothing they held in memory.
Managed fresh_state() {
  Managed m;
  m.app_state = std::make_shared<AppState>();
  return m;
}

// The query yields one row with one cell, taken as a 64-bit integer. The table name is pasted into
// the SQL text, so it must be a fixed name from the test.
std::int64_t count(const DbPool& pool, const std::string& table) {
  return std::get<std::int64_t>(pool->query("SELECT COUNT(*) FROM " + table).value()[0][0]);
}

TEST(OpenShelter, OverlappingOpeningsMakeOneKeyOnePoolOneDrive) {
  test_support::TempHome home;
  platform::MemoryKeychain keychain;
  Managed state = fresh_state();
  std::vector<Reply> replies(6);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so the replies need no lock. They are read after all threads are joined.
  for (size_t i = 0; i < replies.size(); ++i) {
    threads.emplace_back([&, i] { replies[i] = commands::shelter::open_shelter(state, keychain); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : replies) {
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->dump(), R"({"ready":true})");
  }
  // A second stored key would replace the first, and the database made with the first could then
  // no longer be opened by a later start.
  EXPECT_EQ(keychain.store_count(), 1u);
  auto pool = state.app_state->pool().value();
  EXPECT_EQ(count(pool, "velmora_drives"), 1);
  EXPECT_EQ(count(pool, "sys_kv"), 1);
  // One `auth` migration and six of `velmora` make seven. A new migration changes this number, and
  // overlapping openings must not record one twice.
  EXPECT_EQ(count(pool, "sys_migrations"), 7);
  {
    std::shared_lock lock(state.drives->lock);
    ASSERT_EQ(state.drives->manager.drives().size(), 1u);
    EXPECT_EQ(state.drives->manager.drives()[0].path, home.home() / "Documents" / "Velmora");
  }
  std::ifstream marker(sql::shelter_marker_path(), std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(marker)), {});
  EXPECT_EQ(content, "ok");
}

TEST(OpenShelter, TokenSourceReadsAndRenewsTheAppRecord) {
  test_support::TempHome home;
  platform::MemoryKeychain keychain;
  {
    Managed first = fresh_state();
    ASSERT_TRUE(commands::shelter::open_shelter(first, keychain));
    // Opening succeeds without a credentials record and leaves the cache empty; having no token is
    // no error.
    EXPECT_EQ(first.app_state->access_token_cache->get(), std::nullopt);  // no record yet
    auto record =
        ovri::ai::auth::CredentialsBuilder("velmora-app").access_token("A1").refresh_token("R1").build_oauth_method();
    ASSERT_TRUE(ovri::ai::auth::DbCredentialStore(first.app_state->pool().value()).save_credentials(*record));
  }
  Managed state = fresh_state();
  auto before = api_client::read_access_token(*state.app_state);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message, "Secure storage not initialized. Please grant keychain access.");

  ASSERT_TRUE(commands::shelter::open_shelter(state, keychain));
  // The record was written through another state, so this value can only have come from the
  // database during the opening.
  EXPECT_EQ(state.app_state->access_token_cache->get(), "A1");
  auto source = state.app_state->api_client.token_source.get();
  ASSERT_TRUE(source);
  EXPECT_EQ(source->load_refresh_token(), "R1");
  // One call must renew both places: the lines below read A2 from the cache and from the source,
  // which must not drift apart.
  ASSERT_TRUE(source->store_tokens("A2", "R2"));
  EXPECT_EQ(state.app_state->access_token_cache->get(), "A2");
  EXPECT_EQ(source->load_access_token(), "A2");
  EXPECT_EQ(source->load_refresh_token(), "R2");
  EXPECT_EQ(api_client::read_access_token(*state.app_state).value(), "A2");

  // A drive row exists now: the second opening bootstraps nothing.
  EXPECT_EQ(count(state.app_state->pool().value(), "velmora_drives"), 1);
}

TEST(OpenShelter, ChangedMigrationTextKeepsTheStoreClosed) {
  test_support::TempHome home;
  platform::MemoryKeychain keychain;
  {
    Managed first = fresh_state();
    ASSERT_TRUE(commands::shelter::open_shelter(first, keychain));
    // Changing the stored checksum has the same effect as editing the SQL of a migration that was
    // already applied, without touching the program.
    ASSERT_TRUE(first.app_state->pool().value()->execute(
        "UPDATE sys_migrations SET checksum = 'tampered' WHERE namespace = 'velmora' AND version = 3"));
  }
  Managed state = fresh_state();
  auto r = commands::shelter::open_shelter(state, keychain);
  ASSERT_FALSE(r.has_value());
  // "expected" is the value stored in the database and "got" is the one computed from the
  // program's SQL. Editing the text of this migration therefore changes the second value and fails
  // this test too.
  EXPECT_EQ(r.error(),
            "Velmora migration failed: Migration error: checksum mismatch for velmora:v3 'create_velmora_drives': "
            "expected 'tampered', got '591374f6e5a46e1f1f27ad8060fe4d5c57a49c53ca0006f0080336474f1de653'. Migration "
            "SQL has changed after being applied.");
  // The comparison needs the stored row, so the database had already been opened when the failure
  // came. Even so, neither a ready store nor a token source may be left in the state.
  EXPECT_FALSE(state.app_state->store_ready());
  EXPECT_EQ(state.app_state->api_client.token_source.get(), nullptr);

  // Keychain refusal: the store stays closed and a retry asks again.
  platform::MemoryKeychain refusing;
  // The same state is used again on purpose. The reply now names the keychain and not the
  // checksum, so the earlier failure was not remembered and the opening ran from its start.
  refusing.fail_lookup(platform::keychain_no_access("user denied"));
  auto denied = commands::shelter::open_shelter(state, refusing);
  ASSERT_FALSE(denied.has_value());
  EXPECT_EQ(denied.error(),
            "Failed to initialize secure storage: Keychain error: failed to read secret 'tarnic-db-key' from keychain: "
            "Couldn't access platform secure storage: user denied");
  EXPECT_FALSE(state.app_state->store_ready());
}

}  // namespace
