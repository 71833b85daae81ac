// Namespaced migrations: frozen texts, reports, checksum refusal, rollback.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "ovri/redarudivez/sqlite/ids.h"
#include "store_test_util.h"
#include "test_support/process.h"

namespace {

using namespace store_test;

// Two tests walk kGolden by index, one beside all_lists() and one beside a query sorted by
// namespace and version. The entries therefore have to stay sorted that way, auth before velmora
// and versions rising.
struct Golden {
  // Spelled with an underscore because namespace is a C++ keyword.
  const char* name_space;
  std::int64_t version;
  const char* name;
  const char* sha256;
};

// The released texts: a change here means a store that refuses to open.
const Golden kGolden[] = {
    {"auth", 1, "create_credentials", "f77eb0b0020745d775a9fbc344256eeb6730b96ca1fc24445d8398beac486f06"},
    {"velmora", 1, "create_velmora_settings", "73c4f21ae10fec031e1102c9a6c7ecd4a5815f440ac1603774920d3ee3268460"},
    {"velmora", 3, "create_velmora_drives", "591374f6e5a46e1f1f27ad8060fe4d5c57a49c53ca0006f0080336474f1de653"},
    {"velmora", 4, "create_velmora_drive_purposes", "6ff8a583e1c5ef40dfbe9672f6f58b41b58d826ea8d12d8fcb3a61d237e76ddd"},
    {"velmora", 5, "create_velmora_stems_index", "09d2a23175edf0408d6de6e2fd1b0f27e678cf9e60a2f4bea214ef31b4fc20fd"},
    {"velmora", 6, "add_stems_metadata", "6b70f21f2a002aac7eaf5e4b8c6a729511984a77a29da6f67d53885b770cb54d"},
    {"velmora", 7, "add_drive_color", "961e5314dd657d2670796bdb8eeb7a8bc08481f34867b751524575b2410a27cd"},
};

// Joins the two lists in the order of kGolden, auth first, so that index i means the same
// migration in both.
std::vector<sql::Migration> all_lists() {
  auto out = sql::auth_migrations();
  for (const auto& m : sql::velmora_migrations()) out.push_back(m);
  return out;
}

TEST(AppMigrations, TextsMatchTheirGoldenChecksums) {
  const auto lists = all_lists();
  // Fatal, because the loop uses one index for both lists and would run past the end of the
  // shorter one.
  ASSERT_EQ(lists.size(), std::size(kGolden));
  // The cross-check is optional: on a machine without the program the texts are still compared
  // with the golden values through sha256_hex.
  const bool have_sha256sum = test_support::have_program("sha256sum");
  test_support::TempDir dir;
  for (size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(kGolden[i].name);
    EXPECT_EQ(lists[i].version, kGolden[i].version);
    EXPECT_EQ(lists[i].name, kGolden[i].name);
    EXPECT_EQ(sql::sha256_hex(lists[i].sql), kGolden[i].sha256);
    if (have_sha256sum) {  // the checksum as an independent tool computes it
      // Binary mode keeps the bytes as they are, which a checksum needs. The temporary stream is
      // closed at the end of this statement, so the file is complete before the program reads it.
      std::ofstream(dir / "m.sql", std::ios::binary) << lists[i].sql;
      auto r = test_support::run({"sha256sum", (dir / "m.sql").string()});
      // The program prints the digest first and the file name after it; 64 hex characters are the
      // 32 bytes of a SHA-256.
      EXPECT_EQ(r.out.substr(0, 64), kGolden[i].sha256);
    }
  }
}

TEST(Migrations, NewStoreThenReopenedStore) {
  test_support::TempDir dir;
  platform::MemoryKeychain keychain;
  auto pool = open_store(dir, keychain);
  ASSERT_TRUE(pool);
  // Both namespaces live in one database and share sys_migrations, but each counts its versions
  // for itself: version 1 of auth does not stand in for version 1 of velmora.
  auto auth = sql::run_migrations({pool, "auth"}, sql::auth_migrations()).value();
  EXPECT_EQ(auth.name_space, "auth");
  EXPECT_EQ(auth.applied, 1u);
  EXPECT_EQ(auth.skipped, 0u);
  EXPECT_EQ(auth.current_version, 1);
  auto vel = sql::run_migrations({pool, "velmora"}, sql::velmora_migrations()).value();
  // The count and the version differ because velmora has no version 2: the six entries are 1, 3,
  // 4, 5, 6 and 7, and current_version is the highest, not the number applied.
  EXPECT_EQ(vel.applied, 6u);
  EXPECT_EQ(vel.current_version, 7);

  // The sort order is what lets row i be compared with kGolden[i] below.
  auto rows = pool->query(
                      "SELECT id, namespace, version, name, checksum, applied_at FROM sys_migrations "
                      "ORDER BY namespace, version")
                  .value();
  ASSERT_EQ(rows.size(), 7u);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    // The third group must start with 7, the version digit of a time-ordered UUID.
    EXPECT_TRUE(std::regex_match(text(rows[i][0]),
                                 std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$")));
    EXPECT_EQ(text(rows[i][1]), kGolden[i].name_space);
    EXPECT_EQ(std::get<std::int64_t>(rows[i][2]), kGolden[i].version);
    EXPECT_EQ(text(rows[i][4]), kGolden[i].sha256);
    // Date, T and time with milliseconds take 10 + 1 + 12 = 23 characters; a zone letter would
    // make it 24.
    EXPECT_EQ(text(rows[i][5]).size(), 23u);  // no trailing Z in system tables
  }

  // The application tables as they end up, with the later columns.
  auto cols = [&](const std::string& table) {
    // Column 1 of table_info is the column's name, and the rows come in table order. That makes
    // the order part of the checks: columns added by a later migration, such as color and
    // metadata, stand last.
    std::vector<std::string> out;
    auto info = pool->query("PRAGMA table_info(" + table + ")").value();
    for (auto& r : info) out.push_back(text(r[1]));
    return out;
  };
  EXPECT_EQ(cols("velmora_drives"), (std::vector<std::string>{"id", "label", "path", "speed_tier", "max_bytes",
                                                              "is_default", "enabled", "created_at", "color"}));
  EXPECT_EQ(cols("velmora_stems_index").back(), "metadata");
  EXPECT_EQ(cols("tarnic_credentials"),
            (std::vector<std::string>{"id", "provider", "profile", "credentials", "created_at", "updated_at"}));
  // The name filter leaves out the indexes SQLite makes itself for keys, whose names start with
  // sqlite_autoindex_.
  auto idx =
      pool->query("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%' ORDER BY name").value();
  ASSERT_EQ(idx.size(), 3u);
  EXPECT_EQ(text(idx[0][0]), "idx_credentials_provider");
  EXPECT_EQ(text(idx[1][0]), "idx_stems_artist_song");
  EXPECT_EQ(text(idx[2][0]), "idx_stems_drive");

  // Defaults: unknown tier, not default, enabled, '{}' metadata, times with Z.
  ASSERT_TRUE(pool->execute("INSERT INTO velmora_drives (id, label, path) VALUES ('d', 'D', '/d')"));
  auto d = pool->query("SELECT speed_tier, is_default, enabled, created_at FROM velmora_drives").value()[0];
  EXPECT_EQ(text(d[0]), "unknown");
  EXPECT_EQ(std::get<std::int64_t>(d[1]), 0);
  EXPECT_EQ(std::get<std::int64_t>(d[2]), 1);
  EXPECT_TRUE(std::regex_match(text(d[3]), std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$)")));
  ASSERT_TRUE(
      pool->execute("INSERT INTO velmora_stems_index (id, drive_id, song_name, run_folder, tier, relative_path) "
                    "VALUES ('r', 'd', 's', 'f', 'lite', 'Stems/a/s/f')"));
  EXPECT_EQ(text(pool->query("SELECT metadata FROM velmora_stems_index").value()[0][0]), "{}");

  // Reopening skips everything and adds no record.
  auto again = sql::run_migrations({pool, "velmora"}, sql::velmora_migrations()).value();
  EXPECT_EQ(again.applied, 0u);
  EXPECT_EQ(again.skipped, 6u);
  EXPECT_EQ(again.current_version, 7);
  // One auth record and six velmora records from the first runs; a repeated run must not add to
  // them.
  EXPECT_EQ(std::get<std::int64_t>(pool->query("SELECT COUNT(*) FROM sys_migrations").value()[0][0]), 7);
}

TEST(Migrations, FailuresRollBackTheWholeRun) {
  test_support::TempDir dir;
  platform::MemoryKeychain keychain;
  auto pool = open_store(dir, keychain);
  ASSERT_TRUE(pool);
  // Version 1 is applied successfully first, so each failing run below starts from a namespace
  // with exactly one record and has something to be rolled back to.
  const std::vector<sql::Migration> base = {{1, "one", "CREATE TABLE a (x INTEGER)"}};
  ASSERT_TRUE(sql::run_migrations({pool, "t"}, base));

  struct Row {
    const char* name;
    std::vector<sql::Migration> list;
    std::string error;
  };
  // The two texts differ by one trailing blank. The checksum covers the text as it stands, so even
  // a change without effect on the SQL counts as a change.
  const std::string good = sql::sha256_hex("CREATE TABLE a (x INTEGER)");
  const std::string bad = sql::sha256_hex("CREATE TABLE a (x INTEGER) ");
  // Both lists hold a version 2 that is fine by itself, so its table b shows whether good work is
  // undone along with the bad. In the second list version 3 creates c before its next statement
  // fails, which tests a rollback from the middle of a migration.
  const std::vector<Row> rows = {
      {"one blank added to an applied text",
       {{2, "two", "CREATE TABLE b (x INTEGER)"}, {1, "one", "CREATE TABLE a (x INTEGER) "}},
       "Migration error: checksum mismatch for t:v1 'one': expected '" + good + "', got '" + bad +
           "'. Migration SQL has changed after being applied."},
      {"a later statement fails",
       {{2, "two", "CREATE TABLE b (x INTEGER)"},
        {3, "three", "CREATE TABLE c (x INTEGER);\n INSERT INTO nowhere VALUES (1);"}},
       "Migration error: failed to execute t:v3 'three': no such table: nowhere"},
  };
  // The rows share one pool and one database, so the second case also depends on the first leaving
  // nothing: a surviving table b would make its version 2 fail instead of version 3.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = sql::run_migrations({pool, "t"}, row.list);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, row.error);
    EXPECT_EQ(r.error().kind, "migration");
    // Nothing of the run survives, and every pooled connection is usable at once.
    for (int i = 0; i < 5; ++i) {
      auto lease = pool->acquire().value();
      EXPECT_FALSE(lease->in_transaction());
    }
    auto tables = pool->query("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('b', 'c')").value();
    EXPECT_EQ(std::get<std::int64_t>(tables[0][0]), 0);
    // The one record left is version 1 from the setup; neither version 2 nor 3 may be recorded
    // when its run failed.
    EXPECT_EQ(
        std::get<std::int64_t>(pool->query("SELECT COUNT(*) FROM sys_migrations WHERE namespace = 't'").value()[0][0]),
        1);
    // Another writer is not blocked by a left-over lock.
    EXPECT_TRUE(pool->execute("INSERT INTO a VALUES (1)"));
  }
}

TEST(Migrations, EmptyListAndTrailingSeparators) {
  test_support::TempDir dir;
  platform::MemoryKeychain keychain;
  auto pool = open_store(dir, keychain);
  auto empty = sql::run_migrations({pool, "none"}, {}).value();
  EXPECT_EQ(empty.applied, 0u);
  EXPECT_EQ(empty.skipped, 0u);
  // A namespace without records has no version at all, which is kept apart from a version number
  // such as 0.
  EXPECT_FALSE(empty.current_version.has_value());
  // The blanks and the extra separator after the statement must not be run as statements of their
  // own. Version 5 as the first entry shows that a namespace need not start at 1.
  auto r = sql::run_migrations({pool, "x"}, {{5, "t", "CREATE TABLE t (x INTEGER);   \n  ;  "}}).value();
  EXPECT_EQ(r.applied, 1u);
  EXPECT_EQ(r.current_version, 5);
}

}  // namespace
