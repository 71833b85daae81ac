// The run index listing on the real store, and directory listings of
// folders made at test time.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "commands/shelter/shelter_commands.h"
#include "commands/storage/media_commands.h"
#include "ovri/redarudivez/sqlite/pool.h"
#include "platform/keychain/memory_keychain.h"
#include "test_support/temp_dir.h"

namespace {

using namespace velmora::app;
using namespace velmora::app::commands::storage;
namespace store = velmora::fs::store;
namespace fs = std::filesystem;

// The runs come from the database, but the drive's label and path come from the list in memory.
// The test makes the two differ so that a mix-up shows.
TEST(ListStemsRuns, RowsJoinedWithTheLoadedDrives) {
  test_support::TempHome home;
  platform::MemoryKeychain keychain;
  Managed state;
  state.app_state = std::make_shared<AppState>();
  // Before the shelter is opened there is no pool, and the listing answers with an error, not an
  // empty list.
  EXPECT_EQ(list_stems_runs(state).error(), "Secure storage not initialized. Please grant keychain access.");
  ASSERT_TRUE(commands::shelter::open_shelter(state, keychain));
  auto& pool = *state.app_state->pool().value();
  // An open store without runs gives an empty array.
  EXPECT_EQ(list_stems_runs(state).value().dump(), "[]");

  // Drive rows for the foreign keys; the list in memory holds two of them.
  ASSERT_TRUE(
      pool.execute("INSERT INTO velmora_drives (id, label, path) VALUES ('m', 'Music', '/Volumes/Music'), "
                   "('o', 'Other', '/Volumes/Other/'), ('gone', 'Gone', '/x')"));
  {
    // The list of drives is shared state, so it is changed under the exclusive lock. The block
    // ends the lock before the listing is called, which may need it too.
    std::unique_lock lock(state.drives->lock);
    store::Drive music = store::new_drive_record("m", "/Volumes/Music");
    // The trailing slash must not be doubled when the run's path is joined to it.
    store::Drive other = store::new_drive_record("o", "/Volumes/Other/");
    // The database row says Other, so finding this label in the reply proves that it was read from
    // memory.
    other.label = "Other Label";
    ASSERT_TRUE(state.drives->manager.add_drive(music));
    ASSERT_TRUE(state.drives->manager.add_drive(other));
  }
  // The rows are not inserted in date order, while the reply has the newest first: r3, r2, r1, r4.
  // The drive of r3 is not loaded, so its label and absolute path are null even though its stored
  // path is absolute. The absolute path of r4 is kept without the drive in front.
  ASSERT_TRUE(pool.execute(
      "INSERT INTO velmora_stems_index (id, drive_id, artist, song_name, run_folder, tier, stem_count, relative_path, "
      "created_at, metadata) VALUES "
      "('r1', 'm', 'A', 'B', 'run1', 'lite', 2, 'Stems/A/B/run1', '2026-01-01T10:00:00.000Z', "
      "'{\"engine\":\"onnx\",\"durationMs\":5}'),"
      "('r2', 'o', NULL, 'Song', 'run2', 'core', 7, 'Stems/Unknown/Song/run2', '2026-01-02T10:00:00.000Z', NULL),"
      "('r3', 'gone', 'X', 'Y', 'run3', 'lite', 0, '/abs/run3', '2026-01-03T10:00:00.000Z', '{}'),"
      "('r4', 'm', 'Q', 'R', 'run4', 'core', 6, '/abs/run4', '2025-12-31T10:00:00.000Z', '{}')"));
  auto runs = list_stems_runs(state);
  ASSERT_TRUE(runs) << runs.error();
  // Metadata is passed on as a string, not as a nested object, and a NULL in the database becomes
  // the text of an empty object. A NULL artist stays null.
  EXPECT_EQ(
      runs->dump(),
      R"([{"id":"r3","artist":"X","songName":"Y","runFolder":"run3","tier":"lite","stemCount":0,"relativePath":"/abs/run3","driveId":"gone","driveLabel":null,"absolutePath":null,"createdAt":"2026-01-03T10:00:00.000Z","metadata":"{}"},)"
      R"({"id":"r2","artist":null,"songName":"Song","runFolder":"run2","tier":"core","stemCount":7,"relativePath":"Stems/Unknown/Song/run2","driveId":"o","driveLabel":"Other Label","absolutePath":"/Volumes/Other/Stems/Unknown/Song/run2","createdAt":"2026-01-02T10:00:00.000Z","metadata":"{}"},)"
      R"({"id":"r1","artist":"A","songName":"B","runFolder":"run1","tier":"lite","stemCount":2,"relativePath":"Stems/A/B/run1","driveId":"m","driveLabel":"Music","absolutePath":"/Volumes/Music/Stems/A/B/run1","createdAt":"2026-01-01T10:00:00.000Z","metadata":"{\"engine\":\"onnx\",\"durationMs\":5}"},)"
      R"({"id":"r4","artist":"Q","songName":"R","runFolder":"run4","tier":"core","stemCount":6,"relativePath":"/abs/run4","driveId":"m","driveLabel":"Music","absolutePath":"/abs/run4","createdAt":"2025-12-31T10:00:00.000Z","metadata":"{}"}])");

  // A row that cannot be read as the columns' types: no partial list.
  ASSERT_TRUE(pool.execute("UPDATE velmora_stems_index SET stem_count = 'many' WHERE id = 'r4'"));
  // SQLite keeps text that is not a number as TEXT even in an integer column, so the bad value is
  // met only on reading. It fails the whole call although the other three rows are readable.
  EXPECT_EQ(list_stems_runs(state).error(), "DB error: mismatched types; expected INTEGER, found TEXT");
}

// A slash is added only when the drive path is not empty and does not already end in one. An
// absolute run path replaces the drive, and an empty one leaves the drive with a slash at its end.
TEST(RunFolderPath, JoinTable) {
  struct Row {
    const char* drive;
    const char* relative;
    const char* joined;
  };
  for (const auto& row : std::vector<Row>{{"/Volumes/Music", "Stems/A/B/run", "/Volumes/Music/Stems/A/B/run"},
                                          {"/Volumes/Music/", "Stems/A/B/run", "/Volumes/Music/Stems/A/B/run"},
                                          {"/Volumes/Music", "/elsewhere/run", "/elsewhere/run"},
                                          {"/Volumes/Music", "", "/Volumes/Music/"},
                                          {"", "Stems/x", "Stems/x"}}) {
    EXPECT_EQ(run_folder_path(row.drive, row.relative), row.joined) << row.drive << " + " << row.relative;
  }
}

// The stream is a temporary that closes at the end of the statement, so the full size is on disk
// before a listing reads it. A count of 0 still creates the file.
void write_bytes(const fs::path& p, size_t n) { std::ofstream(p, std::ios::binary) << std::string(n, 'x'); }

// Folders come first, then everything else, each group in byte order: A.wav precedes aaa because
// capitals sort lower, and the accented name follows zeta because its first byte is above the
// ASCII range. Names that start with a dot are left out.
TEST(ListDirectory, OrderAndEntries) {
  test_support::TempDir dir;
  const fs::path d = dir / "runs";
  fs::create_directories(d / "A");
  fs::create_directories(d / "zeta");
  fs::create_directories(d / "Alpha");
  fs::create_directories(d / ".git");
  fs::create_directories(d / "\xc3\xa9t\xc3\xa9");
  // 1572864 bytes are 1.5 times 1048576, so the expected size is exactly 1.5.
  write_bytes(d / "b.wav", 1572864);
  write_bytes(d / "A.wav", 0);
  write_bytes(d / "aaa", 10);
  write_bytes(d / ".DS_Store", 3);
  // The byte 0xff cannot occur in UTF-8, so the listing shows the replacement character in its
  // place.
  write_bytes(d / "bad\xff.wav", 1);
  // The link is not followed: it is listed among the files, with the length of its target path as
  // its size.
  fs::create_directory_symlink(d / "zeta", d / "link-to-zeta");
  // The size of a folder depends on the file system, so it is measured here and not written as a
  // constant. One measurement stands for all the listed folders, which are equally empty.
  struct stat folder {};
  ASSERT_EQ(::stat((d / "A").c_str(), &folder), 0);
  const double dir_mb = static_cast<double>(folder.st_size) / 1048576.0;

  struct Row {
    std::string name;
    bool is_dir;
    double size_mb;
  };
  const std::vector<Row> expected = {
      {"A", true, dir_mb},
      {"Alpha", true, dir_mb},
      {"zeta", true, dir_mb},
      {"\xc3\xa9t\xc3\xa9", true, dir_mb},
      {"A.wav", false, 0.0},
      {"aaa", false, 10.0 / 1048576.0},
      {"b.wav", false, 1.5},
      {"bad\xEF\xBF\xBD.wav", false, 1.0 / 1048576.0},
      {"link-to-zeta", false, static_cast<double>(fs::read_symlink(d / "link-to-zeta").native().size()) / 1048576.0},
  };
  platform::disk::FsWatchdog watchdog;
  // Both spellings must give the same entry paths, without a double slash, and the direct and
  // watched calls must agree.
  for (const std::string& given : {d.string(), d.string() + "/"})
    for (bool watched : {false, true}) {
      SCOPED_TRACE(given + (watched ? " (on the watchdog)" : ""));
      auto entries = watched ? list_directory(given, watchdog, std::chrono::seconds(30)) : list_directory(given);
      ASSERT_TRUE(entries) << entries.error().message;
      ASSERT_EQ(entries->size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ((*entries)[i].name, expected[i].name);
        // The path is built from the displayed name, so for the file with the bad byte it holds
        // the replacement character too.
        EXPECT_EQ((*entries)[i].path, d.string() + "/" + expected[i].name);
        EXPECT_EQ((*entries)[i].is_dir, expected[i].is_dir);
        // Exact comparison works because dividing by 1048576, a power of two, loses no digits at
        // these sizes.
        EXPECT_EQ((*entries)[i].size_mb, expected[i].size_mb);
      }
    }
  EXPECT_EQ(dir_entry_json({.name = "b.wav", .path = "/r/b.wav", .size_mb = 1.5}).dump(),
            R"({"name":"b.wav","path":"/r/b.wav","isDir":false,"sizeMb":1.5})");
  EXPECT_EQ(dir_entry_json({.name = "x", .path = "/x", .is_dir = true, .size_mb = 0.0}).dump(),
            R"({"name":"x","path":"/x","isDir":true,"sizeMb":0.0})");
  // JSON has no form for NaN, so the size is written as null.
  EXPECT_EQ(dir_entry_json({.name = "n", .path = "/n", .size_mb = std::nan("")}).dump(),
            R"({"name":"n","path":"/n","isDir":false,"sizeMb":null})");
}

// A file, a missing path, an empty path, an empty folder and a link to one all succeed with no
// entries, so a caller cannot tell these cases apart from the reply.
TEST(ListDirectory, NotAFolderGivesNothing) {
  test_support::TempDir dir;
  fs::create_directories(dir / "empty");
  write_bytes(dir / "file.wav", 4);
  fs::create_directory_symlink(dir / "empty", dir / "link");
  for (const std::string& path : {(dir / "file.wav").string(), (dir / "missing").string(), std::string(),
                                  (dir / "empty").string(), (dir / "link").string()}) {
    // Each path gets its own watchdog, so nothing it remembers from one path can affect the next.
    platform::disk::FsWatchdog watchdog;
    for (bool watched : {false, true}) {
      auto entries = watched ? list_directory(path, watchdog, std::chrono::seconds(30)) : list_directory(path);
      ASSERT_TRUE(entries) << path;
      EXPECT_TRUE(entries->empty()) << path;
    }
  }
}

}  // namespace
