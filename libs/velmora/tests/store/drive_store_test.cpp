// The drive records, the in-memory list and its loading from the store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <regex>
#include <thread>

#include "common/uuid.h"
#include "ovri/redarudivez/sqlite/app_migrations.h"
#include "ovri/redarudivez/sqlite/schema.h"
#include "test_support/captured_log.h"
#include "test_support/fake_disk_tree.h"
#include "test_support/temp_dir.h"
#include "velmora/fs/store/drive.h"
#include "velmora/fs/store/drive_loader.h"

namespace {

namespace sql = ovri::redarudivez::sqlite;
using namespace velmora::fs::store;

// A migrated store in a temporary folder (unencrypted: the drive code does not care).
std::shared_ptr<sql::Pool> migrated_pool(const test_support::TempDir& dir) {
  // value() would throw on a failed open, which fails the test. The system tables are made before
  // the migrations run on the same pool. The checks below are EXPECT, not ASSERT, because ASSERT
  // needs a function returning void.
  auto pool = sql::Pool::open({.path = (dir / "t.db").string()}).value();
  EXPECT_TRUE(sql::ensure_system_tables(*pool));
  EXPECT_TRUE(sql::run_migrations({pool, "velmora"}, sql::velmora_migrations()));
  return pool;
}

// A value of another type, an integer as well as a real NULL, also reads as "<null>", so a wrong
// column shows up as a failed comparison instead of an exception from std::get.
std::string text(const sql::Value& v) {
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "<null>";
}

// Goes through new_drive_record, so the label is derived from the path; the default mark is then
// set by hand, because a new record starts without it.
Drive drive(std::string id, std::string path, bool is_default = false) {
  Drive d = new_drive_record(std::move(id), std::move(path));
  d.is_default = is_default;
  return d;
}

TEST(Drive, RecordsTiersAndViews) {
  // "external" is accepted when read but is not a tier of its own: it comes back out as "unknown".
  // The other four survive the round trip unchanged.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"nvme", "nvme"}, {"ssd", "ssd"}, {"hdd", "hdd"}, {"unknown", "unknown"}, {"external", "unknown"}}) {
    EXPECT_EQ(to_string(parse_speed_tier(in).value()), out);
  }
  // Names are matched with their case, so "NVME" is refused. The message repeats the input as
  // given; for the empty name it ends right after the colon and the space.
  for (const char* bad : {"fast", "NVME", ""}) {
    EXPECT_EQ(parse_speed_tier(bad).error().message, std::string("unknown speed tier: ") + bad);
  }
  struct Row {
    std::string path;
    std::string label;
  };
  // The label is the last part of the path, with a trailing separator ignored. Where no usable
  // name is left, as for "/", a final ".." or an empty path, it falls back to "VelStore". The byte
  // 0xff is not valid UTF-8 and becomes U+FFFD, the three bytes EF BF BD.
  for (const auto& row : std::vector<Row>{{"/Volumes/Data", "Data"},
                                          {"/Volumes/Data/", "Data"},
                                          {"/", "VelStore"},
                                          {"/a/..", "VelStore"},
                                          {"", "VelStore"},
                                          {"/x/b\xff", "b\xEF\xBF\xBD"}}) {
    SCOPED_TRACE(row.path);
    auto d = new_drive_record("id", row.path);
    EXPECT_EQ(d.label, row.label);
    EXPECT_EQ(d.speed_tier, SpeedTier::Unknown);
    EXPECT_FALSE(d.is_default);
    EXPECT_TRUE(d.enabled);
    EXPECT_FALSE(d.max_bytes || d.color);
  }
  // The dumped text is compared whole, so key names, key order and null for an unset limit or
  // colour are all part of what is checked.
  EXPECT_EQ(
      drive_view(new_drive_record("i", "/p/Velmora")).dump(),
      R"({"id":"i","label":"Velmora","path":"/p/Velmora","speedTier":"unknown","maxBytes":null,"isDefault":false,"enabled":true,"color":null})");
  Drive full = new_drive_record("j", "/q");
  full.max_bytes = 5;
  full.color = "#42a5f5";
  full.speed_tier = SpeedTier::Ssd;
  EXPECT_EQ(
      drive_view(full).dump(),
      R"({"id":"j","label":"q","path":"/q","speedTier":"ssd","maxBytes":5,"isDefault":false,"enabled":true,"color":"#42a5f5"})");
}

TEST(Drive, PathRepairTable) {
  // "Velmora" is appended unless the last real part already has that name in some letter case. A
  // trailing slash or "." is ignored for that decision, yet a path that needs no repair keeps it.
  // The whole name has to match: "velmora2" gets a subfolder. An empty path gives the relative
  // "Velmora".
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/Volumes/Data", "/Volumes/Data/Velmora"},
      {"/Volumes/Data/velmora", "/Volumes/Data/velmora"},
      {"/Volumes/Data/VELMORA", "/Volumes/Data/VELMORA"},
      {"/Volumes/Data/Velmora", "/Volumes/Data/Velmora"},
      {"/Volumes/Data/velmora/", "/Volumes/Data/velmora/"},
      {"/Volumes/Data/velmora/.", "/Volumes/Data/velmora/."},
      {"/Volumes/Data/velmora2", "/Volumes/Data/velmora2/Velmora"},
      {"/Volumes/Data/", "/Volumes/Data/Velmora"},
      {"/", "/Velmora"},
      {"/a/..", "/a/../Velmora"},
      {"", "Velmora"},
  };
  for (const auto& [in, out] : rows) {
    SCOPED_TRACE(in);
    // native() compares the exact characters, so a kept trailing slash, "." or ".." part counts;
    // comparing path objects would treat some different spellings as equal.
    EXPECT_EQ(normalize_drive_path(in).native(), out);
  }
}

TEST(DriveManager, AddRemoveDefaultTable) {
  DriveManager m;
  // The first drive becomes the default whatever its mark.
  ASSERT_TRUE(m.add_drive(drive("a", "/v/a")));
  // The record was passed in with is_default false, so the mark seen here was set by add_drive.
  EXPECT_TRUE(m.drives()[0].is_default);
  ASSERT_TRUE(m.add_drive(drive("b", "/v/b")));
  ASSERT_TRUE(m.add_drive(drive("c", "/v/c")));
  EXPECT_FALSE(m.drives()[1].is_default);
  // Equal paths are refused: trailing and doubled separators, "." parts.
  for (const char* same : {"/v/a/", "/v//a", "/v/./a", "/v/a/."}) {
    SCOPED_TRACE(same);
    // The id "x" is not in the list, so the refusal comes from the path alone. The error quotes
    // the path as it was passed, not a cleaned form.
    auto r = m.add_drive(drive("x", same));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, std::string("drive path already registered: ") + same);
  }
  EXPECT_TRUE(m.add_drive(drive("A", "/v/A")));      // case matters
  EXPECT_TRUE(m.add_drive(drive("up", "/v/a/..")));  // ".." is not resolved
  // A new default clears every other mark.
  ASSERT_TRUE(m.add_drive(drive("d", "/v/d", true)));
  EXPECT_EQ(m.default_drive()->id, "d");
  // Counting the marks matters because default_drive() returns a single drive and would not reveal
  // a second one left marked.
  EXPECT_EQ(std::count_if(m.drives().begin(), m.drives().end(), [](auto& d) { return d.is_default; }), 1);
  // Unknown ids change nothing.
  EXPECT_EQ(m.set_default_drive("zz").error().message, "drive not found: zz");
  // The id must be looked up before the old mark is cleared; otherwise a failed call would leave
  // the list without a default.
  EXPECT_EQ(m.default_drive()->id, "d");
  EXPECT_EQ(m.remove_drive("zz").error().message, "drive not found: zz");
  EXPECT_EQ(m.drive_subfolder("zz", "Stems").error().message, "drive not found: zz");
  EXPECT_EQ(m.drive_subfolder("b", "Stems").value(), std::filesystem::path("/v/b/Stems"));
  ASSERT_TRUE(m.set_default_drive("b"));
  EXPECT_EQ(m.default_drive()->id, "b");
  // Removing a non-default changes no mark; removing the default promotes the first.
  ASSERT_EQ(m.remove_drive("c").value().id, "c");
  EXPECT_EQ(m.default_drive()->id, "b");
  ASSERT_TRUE(m.remove_drive("b"));
  // The list is now a, A, up, d. The mark goes to a, the first in the list, and not to d, which
  // was the default before b.
  EXPECT_EQ(m.default_drive()->id, "a");
  // Ids are matched with their case too: "A" finds its own drive although "a" is also registered.
  EXPECT_EQ(m.find_drive("A")->path, "/v/A");
}

// One row to be stored as raw text. A missing color becomes NULL, and tier is a plain string so
// that names the parser refuses can be stored as well.
struct StoredDrive {
  std::string id;
  std::string path;
  std::optional<std::string> color;
  std::string tier = "unknown";
};

// Writes straight to the table, past the drive code, so tests can store rows that code would not
// produce. Columns not named here, such as is_default, max_bytes and created_at, are left to the
// schema. A failed ASSERT leaves just this helper; the calling test goes on.
void insert(sql::Pool& pool, const StoredDrive& d) {
  // The id is bound twice, the second time as the label.
  const sql::Value params[] = {d.id, d.id, d.path, d.color ? sql::Value(*d.color) : sql::Value(nullptr), d.tier};
  ASSERT_TRUE(
      pool.execute("INSERT INTO velmora_drives (id, label, path, color, speed_tier) VALUES (?, ?, ?, ?, ?)", params));
}

TEST(LoadDriveManager, ColourBackfillTable) {
  struct Row {
    const char* name;
    std::vector<std::optional<std::string>> stored;
    std::vector<std::string> expected;
  };
  // Twelve empty optionals, which means twelve rows whose colour is NULL.
  std::vector<std::optional<std::string>> twelve(12);
  std::vector<std::string> twelve_expected;
  // The palette is used in order and starts again after ten: rows 10 and 11 expect entries 0 and
  // 1.
  for (size_t i = 0; i < 12; ++i) twelve_expected.emplace_back(DRIVE_COLORS[i % 10]);
  // In the first case the two stored colours stay although they are equal, and the gaps at
  // positions 1, 3 and 4 are filled. In the last case a colour already stored is kept as it is.
  const std::vector<Row> rows = {
      {"two coloured, three not",
       {"#ff7043", std::nullopt, "#ff7043", std::nullopt, std::nullopt},
       {"#ff7043", "#26a69a", "#ff7043", "#ffa726", "#ec407a"}},
      {"twelve colourless wrap around", twelve, twelve_expected},
      {"all coloured", {"#000000"}, {"#000000"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    auto pool = migrated_pool(dir);
    for (size_t i = 0; i < row.stored.size(); ++i) {
      // Counting from 100 keeps the ids equally long, so sorting them as text gives the order of
      // insertion (d100 to d111); with shorter numbers "d10" would sort before "d9". The paths
      // already end in "Velmora", which keeps path repair out of this test.
      insert(*pool,
             {"d" + std::to_string(100 + i), (dir / ("v" + std::to_string(i)) / "Velmora").string(), row.stored[i]});
    }
    auto m = load_drive_manager(*pool);
    ASSERT_EQ(m.drives().size(), row.expected.size());
    for (size_t i = 0; i < row.expected.size(); ++i) {
      EXPECT_EQ(m.drives()[i].color, row.expected[i]) << i;
      const sql::Value id[] = {m.drives()[i].id};
      // The filled colour must also be written back to the row, or the store would still hold NULL
      // after loading.
      EXPECT_EQ(text(pool->query("SELECT color FROM velmora_drives WHERE id = ?", id).value()[0][0]), row.expected[i]);
    }
  }
}

TEST(LoadDriveManager, PathRepairTiersAndFailures) {
  test_support::TempDir dir;
  auto pool = migrated_pool(dir);
  const std::string base = dir.path().string();
  // Of the folders used below, just data and clash exist on disk. This decides which paths can be
  // repaired.
  std::filesystem::create_directories(base + "/data");
  std::filesystem::create_directories(base + "/clash");
  // Needs a repair and can have one: the folder is there and the repaired path is free. Its tier
  // is the accepted alias that reads as unknown.
  insert(*pool, {"a", base + "/data", "#42a5f5", "external"});
  // The lower-case folder name already counts, so the path stays. The tier "fast" does not parse,
  // but the drive is still loaded, with its tier as Unknown.
  insert(*pool, {"b", base + "/keep/velmora", "#42a5f5", "fast"});
  insert(*pool, {"c", base + "/clash", "#42a5f5", "nvme"});
  // The repaired path of c is taken already: its update fails and c keeps its path.
  insert(*pool, {"d", base + "/clash/Velmora", "#42a5f5", "hdd"});
  // The folder of e is not there (a volume that is not mounted): no repair, nothing made.
  insert(*pool, {"e", base + "/unmounted/Music", "#42a5f5", "ssd"});
  // Capturing starts after the setup, so log lines from the migrations are not mixed in. text()
  // then ends it before the checks, which lets their failure messages reach standard error.
  test_support::CapturedLog captured;
  auto m = load_drive_manager(*pool);
  const std::string log = captured.text();
  ASSERT_EQ(m.drives().size(), 5u);
  EXPECT_EQ(m.find_drive("a")->path.string(), base + "/data/Velmora");
  EXPECT_TRUE(std::filesystem::is_directory(base + "/data/Velmora"));
  EXPECT_FALSE(std::filesystem::exists(base + "/data/Velmora/Stems"));  // not made here
  EXPECT_EQ(m.find_drive("b")->path.string(), base + "/keep/velmora");
  EXPECT_EQ(m.find_drive("c")->path.string(), base + "/clash");
  EXPECT_EQ(m.find_drive("e")->path.string(), base + "/unmounted/Music");
  // Looking at the parent catches a folder made anywhere along the missing path, not just the last
  // one.
  EXPECT_FALSE(std::filesystem::exists(base + "/unmounted"));
  EXPECT_NE(log.find("Failed to normalize drive path id=e error=drive folder not found: " + base + "/unmounted/Music"),
            std::string::npos)
      << log;
  EXPECT_EQ(m.find_drive("a")->speed_tier, SpeedTier::Unknown);
  EXPECT_EQ(m.find_drive("b")->speed_tier, SpeedTier::Unknown);
  EXPECT_EQ(m.find_drive("c")->speed_tier, SpeedTier::Nvme);
  EXPECT_EQ(m.find_drive("e")->speed_tier, SpeedTier::Ssd);
  // Ordered by id, rows 0, 2 and 4 are a, c and e. The store has to agree with the list: a is
  // repaired in both, c and e are untouched in both.
  auto rows = pool->query("SELECT id, path FROM velmora_drives ORDER BY id").value();
  EXPECT_EQ(text(rows[0][1]), base + "/data/Velmora");
  EXPECT_EQ(text(rows[2][1]), base + "/clash");
  EXPECT_EQ(text(rows[4][1]), base + "/unmounted/Music");

  // A failed query gives an empty manager.
  ASSERT_TRUE(pool->execute("ALTER TABLE velmora_drives RENAME TO gone"));
  EXPECT_TRUE(load_drive_manager(*pool).drives().empty());
}

// A store that holds drives but no default (a removal of the default drive
// that died half-way could leave it so) gets its oldest drive back as the
// default when it opens; a store with a default, or without drives, stays.
TEST(LoadDriveManager, AStoreWithoutADefaultGetsItsOldestDriveBack) {
  struct Row {
    const char* name;
    std::vector<std::string> ids;                // stored in this order
    std::map<std::string, std::string> created;  // created_at per id
    std::string stored_default;                  // none: ""
    std::string expected_default;                // in the store and in the list
    bool warned;
  };
  // In the first case the oldest drive, c, is stored last and has the highest id, so neither
  // insertion order nor id order would give the right answer. In the second, a is older but b
  // holds the mark, and b keeps it.
  const std::vector<Row> rows = {
      {"none of three: the oldest",
       {"a", "b", "c"},
       {{"a", "2026-03-02T00:00:00.000Z"}, {"b", "2026-03-03T00:00:00.000Z"}, {"c", "2026-03-01T00:00:00.000Z"}},
       "",
       "c",
       true},
      {"a default already",
       {"a", "b"},
       {{"a", "2026-03-01T00:00:00.000Z"}, {"b", "2026-03-02T00:00:00.000Z"}},
       "b",
       "b",
       false},
      {"no drives", {}, {}, "", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    auto pool = migrated_pool(dir);
    for (const auto& id : row.ids) {
      // Path and colour are complete, so the loader has nothing else to repair in these rows.
      insert(*pool, {id, (dir / id / "Velmora").string(), "#42a5f5"});
      // The comparison gives 1 for the marked drive and 0 for the others. With an empty
      // stored_default no id matches, which produces the store without a default.
      const sql::Value params[] = {row.created.at(id), std::int64_t{id == row.stored_default}, id};
      ASSERT_TRUE(pool->execute("UPDATE velmora_drives SET created_at = ?, is_default = ? WHERE id = ?", params));
    }
    test_support::CapturedLog captured;
    DriveManager m = load_drive_manager(*pool);
    const std::string log = captured.text();
    EXPECT_EQ(m.default_drive() ? m.default_drive()->id : "", row.expected_default);
    std::vector<std::string> stored;
    const auto defaults = pool->query("SELECT id FROM velmora_drives WHERE is_default = 1");
    ASSERT_TRUE(defaults);
    for (const auto& r : *defaults) stored.push_back(text(r[0]));
    // Comparing the whole list proves that exactly the expected row is marked in the store, and
    // that none is when there are no drives.
    EXPECT_EQ(stored, row.expected_default.empty() ? std::vector<std::string>{}
                                                   : std::vector<std::string>{row.expected_default});
    // Checked in both directions: the line must appear when a default was restored and must be
    // absent otherwise.
    EXPECT_EQ(log.find("No default drive in the store — the oldest drive is the default again") != std::string::npos,
              row.warned)
        << log;
  }
}

TEST(LoadDriveManager, ARowThatCannotBeReadIsSkipped) {
  test_support::TempDir dir;
  auto pool = migrated_pool(dir);
  insert(*pool, {"a", (dir / "a" / "Velmora").string(), "#42a5f5"});
  insert(*pool, {"b", (dir / "b" / "Velmora").string(), "#ab47bc"});
  insert(*pool, {"c", (dir / "c" / "Velmora").string(), "#26a69a"});
  // A limit that is not a number, and one below zero.
  ASSERT_TRUE(pool->execute("UPDATE velmora_drives SET max_bytes = 'lots' WHERE id = 'b'"));
  insert(*pool, {"d", (dir / "d" / "Velmora").string(), "#ffa726"});
  // This value is a number, so it passes the type check that stops 'lots' and has to be refused
  // for its range.
  ASSERT_TRUE(pool->execute("UPDATE velmora_drives SET max_bytes = -5 WHERE id = 'd'"));
  test_support::CapturedLog captured;
  DriveManager m = load_drive_manager(*pool);
  const std::string log = captured.text();
  // b and d drop out without ending the load, and a and c close up to positions 0 and 1 in their
  // stored order.
  ASSERT_EQ(m.drives().size(), 2u);
  EXPECT_EQ(m.drives()[0].id, "a");
  EXPECT_EQ(m.drives()[1].id, "c");
  // The others are still there: nothing is bootstrapped and nothing is lost.
  EXPECT_FALSE(bootstrap_default_drive(m, *pool, dir / "Documents"));
  // Skipping affects the list alone: the two unreadable rows stay in the table, so all four are
  // counted.
  EXPECT_EQ(pool->query("SELECT id FROM velmora_drives").value().size(), 4u);
  EXPECT_NE(log.find("Skipping VelStore drive row that cannot be read id=b"), std::string::npos) << log;
  EXPECT_NE(log.find("Skipping VelStore drive row that cannot be read id=d error=invalid value for max_bytes: -5"),
            std::string::npos)
      << log;
}

TEST(BootstrapDefaultDrive, FirstUseOnly) {
  test_support::TempDir dir;
  auto pool = migrated_pool(dir);
  DriveManager m = load_drive_manager(*pool);
  // No documents folder known: nothing at all.
  EXPECT_FALSE(bootstrap_default_drive(m, *pool, std::nullopt));
  EXPECT_TRUE(m.drives().empty());

  auto made = bootstrap_default_drive(m, *pool, dir / "Documents");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, dir / "Documents" / "Velmora");
  // The first use makes the subfolders as well, unlike the loader's path repair, which makes just
  // the drive folder.
  EXPECT_TRUE(std::filesystem::is_directory(*made / "Masters"));
  EXPECT_TRUE(std::filesystem::is_directory(*made / "Stems"));
  ASSERT_EQ(m.drives().size(), 1u);
  // A reference into m's list, used until the end of the test; m must not gain or lose drives
  // after this point.
  const Drive& d = m.drives()[0];
  EXPECT_EQ(d.label, "Velmora");
  EXPECT_TRUE(d.is_default);
  EXPECT_EQ(d.color, "#42a5f5");
  // A random id: version nibble 4, variant bits 0b10, lower-case hyphenated text.
  EXPECT_TRUE(
      std::regex_match(d.id, std::regex("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
      << d.id;
  const auto id = common::Uuid::parse(d.id);
  ASSERT_TRUE(id) << d.id;
  EXPECT_EQ(id->version(), 4);
  EXPECT_EQ(id->variant_bits(), 0b10);
  auto row = pool->query("SELECT id, label, path, is_default, color, speed_tier FROM velmora_drives").value();
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(text(row[0][0]), d.id);
  EXPECT_EQ(text(row[0][2]), made->string());
  EXPECT_EQ(std::get<std::int64_t>(row[0][3]), 1);
  EXPECT_EQ(text(row[0][4]), "#42a5f5");

  // Next opening: the drive is loaded, nothing is bootstrapped.
  DriveManager again = load_drive_manager(*pool);
  // An existing drive is enough to refuse, even with the same documents folder as before.
  EXPECT_FALSE(bootstrap_default_drive(again, *pool, dir / "Documents"));
  ASSERT_EQ(again.drives().size(), 1u);
  EXPECT_EQ(again.drives()[0].id, d.id);

  // Another first use, made right after: its id is another random one.
  test_support::TempDir other_dir;
  // A separate store and manager, so the first drive is not known here and a second bootstrap can
  // take place.
  auto other_pool = migrated_pool(other_dir);
  DriveManager other = load_drive_manager(*other_pool);
  ASSERT_TRUE(bootstrap_default_drive(other, *other_pool, other_dir / "Documents"));
  ASSERT_EQ(other.drives().size(), 1u);
  const auto other_id = common::Uuid::parse(other.drives()[0].id);
  ASSERT_TRUE(other_id) << other.drives()[0].id;
  EXPECT_EQ(other_id->version(), 4);
  EXPECT_EQ(other_id->variant_bits(), 0b10);
  EXPECT_NE(other.drives()[0].id, d.id);
}

TEST(BootstrapDefaultDrive, DocumentsOnAMountThatDoesNotAnswer) {
  using namespace std::chrono_literals;
  test_support::TempDir dir;
  auto pool = migrated_pool(dir);
  // The documents folder is a mount of its own, held by a call that does not come back.
  std::filesystem::create_directories(dir / "Documents");
  // The path is written into the fake mount table as text, so symbolic links in the temporary
  // folder are resolved first; otherwise the two spellings could differ.
  const std::filesystem::path documents = std::filesystem::canonical(dir / "Documents");
  test_support::FakeDiskTree tree{dir / "fake"};
  // With the root on a mount of its own, the blocked call below ties up the documents mount and
  // not the whole tree.
  tree.add_mount("8:1", "/", "ext4", "/dev/sda1");
  tree.add_mount("0:50", documents.string(), "nfs4", "nas:/docs");
  platform::disk::FsWatchdog watchdog({.proc = tree.proc()});
  std::atomic<bool> open{false};
  // run() gives up after a second and answers nullopt, but its call goes on waiting for the flag
  // and keeps the mount occupied.
  EXPECT_EQ(watchdog.run(documents, 1s,
                         [&] {
                           open.wait(false);
                           return 0;
                         }),
            std::nullopt);

  DriveManager m;
  test_support::CapturedLog captured;
  // The limit of 50 ms is what the error text below shows as 0.05 s.
  auto made = bootstrap_default_drive(m, *pool, documents, watchdog, 50ms);
  const std::string log = captured.text();
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "Drive path did not respond within 0.05 s");
  EXPECT_NE(log.find("Default VelStore drive not created"), std::string::npos) << log;
  // No drive, no row, no folder: the next opening tries again.
  EXPECT_TRUE(m.drives().empty());
  EXPECT_TRUE(pool->query("SELECT id FROM velmora_drives").value().empty());
  EXPECT_FALSE(std::filesystem::exists(documents / "Velmora"));

  // The value is set before the notification, because a woken wait(false) looks at it again and
  // would go back to sleep if it were still false.
  open = true;
  open.notify_all();
  // Waits for the held call to finish, since it still uses the local flag and occupies the mount.
  // The limit of 60 s keeps a stuck call from hanging the test forever.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (watchdog.outstanding() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // The same manager, pool and watchdog are used again, which shows that the failed attempt left
  // nothing behind that blocks a later one. The longer limit leaves room for a slow machine.
  auto again = bootstrap_default_drive(m, *pool, documents, watchdog, 30s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, documents / "Velmora");
  EXPECT_TRUE(std::filesystem::is_directory(documents / "Velmora" / "Stems"));
  EXPECT_EQ(m.drives().size(), 1u);
  EXPECT_EQ(pool->query("SELECT id FROM velmora_drives").value().size(), 1u);
}

TEST(DriveRows, DeletingADriveCascades) {
  test_support::TempDir dir;
  auto pool = sql::Pool::open({.path = (dir / "t.db").string()}).value();
  ASSERT_TRUE(sql::ensure_system_tables(*pool));
  ASSERT_TRUE(sql::run_migrations({pool, "velmora"}, sql::velmora_migrations()));
  // Two drives, so that deleting one also shows that what belongs to the other stays.
  insert(*pool, {"a", "/a/Velmora", "#42a5f5"});
  insert(*pool, {"b", "/b/Velmora", "#42a5f5"});
  ASSERT_TRUE(
      pool->execute("INSERT INTO velmora_drive_purposes (purpose, drive_id) VALUES ('masters', 'a'), ('stems', 'b')"));
  ASSERT_TRUE(
      pool->execute("INSERT INTO velmora_stems_index (id, drive_id, song_name, run_folder, tier, relative_path) VALUES "
                    "('r1', 'a', 's', 'f', 'lite', 'Stems/x/s/f'), ('r2', 'b', 's', 'g', 'core', 'Stems/x/s/g')"));
  // A row naming a missing drive is refused.
  EXPECT_FALSE(pool->execute("INSERT INTO velmora_drive_purposes (purpose, drive_id) VALUES ('x', 'nope')"));
  // The dependent rows go by the foreign keys' cascade. SQLite leaves foreign keys off on a
  // connection unless they are switched on, so this also depends on how the pool sets up its
  // connections.
  ASSERT_TRUE(pool->execute("DELETE FROM velmora_drives WHERE id = 'a'"));
  auto purposes = pool->query("SELECT purpose FROM velmora_drive_purposes").value();
  ASSERT_EQ(purposes.size(), 1u);
  EXPECT_EQ(text(purposes[0][0]), "stems");
  auto runs = pool->query("SELECT id FROM velmora_stems_index").value();
  // Just r2, the run of drive b, is left; r1 went with drive a.
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(text(runs[0][0]), "r2");
}

}  // namespace
