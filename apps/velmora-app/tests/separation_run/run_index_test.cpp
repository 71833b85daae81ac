// The run index row: its columns, the metadata text, the drive it names, and
// what happens without a drive or a store.
#include "tools/separation_run/run_index.h"

#include <gtest/gtest.h>

#include "common/uuid.h"
#include "log_capture.h"
#include "ovri/redarudivez/sqlite/app_migrations.h"
#include "ovri/redarudivez/sqlite/migration.h"
#include "ovri/redarudivez/sqlite/pool.h"
#include "ovri/redarudivez/sqlite/schema.h"
#include "test_support/temp_dir.h"

namespace {

namespace run = velmora::app::tools::separation_run;
namespace sql = ovri::redarudivez::sqlite;

// Gives each test its own database file in a temporary folder, migrated to the auth and velmora
// tables. The tests add drives with add_drive, hand the pool to run::index_run and read the table
// back with rows(), so what they check is the stored row and not a return value. A failed ASSERT
// in SetUp keeps the test body from running.
class RunIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    separation_run_test::log_file();
    auto opened = sql::Pool::open({.path = (dir / "index.db").string()});
    ASSERT_TRUE(opened) << opened.error().message;
    pool = *opened;
    ASSERT_TRUE(sql::ensure_system_tables(*pool));
    ASSERT_TRUE(sql::run_migrations({pool, sql::kAuthNamespace}, sql::auth_migrations()));
    ASSERT_TRUE(sql::run_migrations({pool, sql::kVelmoraNamespace}, sql::velmora_migrations()));
  }
  // The id doubles as the label and as the last part of the path, so "d1" gives the path
  // "/vol/d1". A failing ASSERT leaves only this helper; the calling test goes on.
  void add_drive(const std::string& id, bool is_default) {
    const std::vector<sql::Value> params = {id, id, "/vol/" + id, std::int64_t{is_default ? 1 : 0}};
    ASSERT_TRUE(pool->execute("INSERT INTO velmora_drives (id, label, path, is_default) VALUES (?, ?, ?, ?)", params));
  }
  // The tests read the columns by position, r[0] to r[8], so a change to the order of this SELECT
  // has to be made there too.
  std::vector<sql::Row> rows() {
    return pool
        ->query(
            "SELECT id, drive_id, artist, song_name, run_folder, tier, stem_count, relative_path, metadata "
            "FROM velmora_stems_index ORDER BY id")
        .value();
  }

  // Declared before the pool, so it is destroyed after it: the fixture lets go of the store before
  // the folder with the database file goes.
  test_support::TempDir dir;
  std::shared_ptr<sql::Pool> pool;
};

// The base case that the tables vary: no drive id and no engine settings, which the metadata shows
// as "auto" and 0. The slash in the artist is deliberate input: it has to come out as a nested
// folder in relative_path.
run::RunIndexEntry entry() {
  return {.stems_drive_id = std::nullopt,
          .artist = "Label/Artist",
          .song_name = "Song",
          .run_folder = "20250314_0905--tessel-core-2",
          .tier = "core",
          .stem_count = 7,
          .duration_ms = 41250};
}

TEST_F(RunIndexTest, RowsAndTheirMetadata) {
  // The default drive goes in second, so a lookup that took the first inserted drive would fail
  // the rows that expect "d-default".
  add_drive("d-other", false);
  add_drive("d-default", true);
  struct Row {
    std::string name;
    run::RunIndexEntry entry;
    std::string drive, metadata;
  };
  auto with_settings = entry();
  // Names the drive that is not the default, which shows that a given id wins over the default
  // flag.
  with_settings.stems_drive_id = "d-other";
  with_settings.engine_backend = "uru";
  with_settings.precision = "fp16";
  with_settings.chunk_size = 352800;
  with_settings.num_overlap = 4;
  auto quoted = entry();
  quoted.engine_backend = "a\"b";
  const std::vector<Row> table = {
      {"no settings, default drive", entry(), "d-default",
       R"({"chunkSize":0,"durationMs":41250,"engine":"auto","numOverlap":0,"precision":"auto"})"},
      {"settings, named drive", with_settings, "d-other",
       R"({"chunkSize":352800,"durationMs":41250,"engine":"uru","numOverlap":4,"precision":"fp16"})"},
      {"texts escaped", quoted, "d-default",
       R"({"chunkSize":0,"durationMs":41250,"engine":"a\"b","numOverlap":0,"precision":"auto"})"},
  };
  std::string last_id;
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    // Leaves exactly one row to read back per case; last_id lives outside the loop, so ids are
    // still compared from case to case.
    ASSERT_TRUE(pool->execute("DELETE FROM velmora_stems_index"));
    run::index_run(pool, row.entry);
    auto got = rows();
    ASSERT_EQ(got.size(), 1u);
    const auto& r = got[0];
    const auto id = std::get<std::string>(r[0]);
    auto uuid = common::Uuid::parse(id);
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->version(), 7);
    EXPECT_EQ(uuid->to_string(), id);  // lower-case, hyphenated
    // Comparing text works as comparing time because a version 7 UUID starts with its timestamp
    // and the digits have a fixed width. The first case compares with an empty string and so
    // passes for any id.
    EXPECT_GT(id, last_id);            // time-ordered
    last_id = id;
    EXPECT_EQ(std::get<std::string>(r[1]), row.drive);
    EXPECT_EQ(std::get<std::string>(r[2]), "Label/Artist");
    EXPECT_EQ(std::get<std::string>(r[3]), "Song");
    EXPECT_EQ(std::get<std::string>(r[4]), "20250314_0905--tessel-core-2");
    EXPECT_EQ(std::get<std::string>(r[5]), "core");
    EXPECT_EQ(std::get<std::int64_t>(r[6]), 7);
    EXPECT_EQ(std::get<std::string>(r[7]), "Stems/Label/Artist/Song/20250314_0905--tessel-core-2");
    EXPECT_EQ(std::get<std::string>(r[8]), row.metadata);
  }
  EXPECT_NE(separation_run_test::logged().find("Stems run indexed artist=Label/Artist song=Song run="),
            std::string::npos)
      << separation_run_test::logged();
}

TEST_F(RunIndexTest, NoRowWithoutADriveOrAStore) {
  struct Row {
    std::string name;
    bool store, default_drive;
    std::optional<std::string> stems_drive_id;
    std::string warning;
  };
  // An unknown id is not checked beforehand: the insert itself fails on the foreign key. An empty
  // id does not fall back to the default drive, although one exists in that case. An empty warning
  // stands for a run that must log nothing.
  const std::vector<Row> table = {
      {"unknown drive id", true, true, "nowhere", "Failed to index stems run: FOREIGN KEY constraint failed"},
      {"empty drive id", true, true, "", "No drive found for stems indexing — skipping"},
      {"no default drive", true, false, std::nullopt, "No drive found for stems indexing — skipping"},
      {"store not ready", false, true, std::nullopt, ""},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(pool->execute("DELETE FROM velmora_drives"));
    if (row.default_drive) add_drive("d1", true);
    // The captured log keeps growing, so its length is noted here and only the text added by this
    // case is searched.
    const auto before = separation_run_test::logged().size();
    auto e = entry();
    e.stems_drive_id = row.stems_drive_id;
    // Only index_run gets the null store; rows() below still reads through the fixture's own pool.
    run::index_run(row.store ? pool : nullptr, e);
    EXPECT_TRUE(rows().empty());
    const auto log = separation_run_test::logged().substr(before);
    if (row.warning.empty()) {
      EXPECT_EQ(log, "");
    } else {
      EXPECT_NE(log.find("WARN"), std::string::npos) << log;
      EXPECT_NE(log.find(row.warning), std::string::npos) << log;
    }
  }
}

}  // namespace
