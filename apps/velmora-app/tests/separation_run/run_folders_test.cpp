// The folders of a separation run: names that must stay inside the roots,
// the run folder's name, the roots on the drives, exclusive run folders and
// the master copy.
#include "tools/separation_run/run_folders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "test_models.h"
#include "test_support/temp_dir.h"

namespace {

namespace run = velmora::app::tools::separation_run;
namespace store = velmora::fs::store;
namespace fs = std::filesystem;
using separation_run_test::entries;
using separation_run_test::read_text;

TEST(RunFoldersTest, SongNamesStayInsideTheRoots) {
  struct Row {
    std::string artist, song, error;
  };
  const std::vector<Row> rows = {
      {"Artist", "Song", ""},
      {"Label/Artist", "Album/Song", ""},  // "/" nests
      {"A..B", "...", ""},                 // dots inside a name are plain text
      {"", "Song", "Invalid artist: "},
      {"../x", "Song", "Invalid artist: ../x"},
      {"/abs", "Song", "Invalid artist: /abs"},
      {"a//b", "Song", "Invalid artist: a//b"},
      {"a/", "Song", "Invalid artist: a/"},
      {".", "Song", "Invalid artist: ."},
      {"a/./b", "Song", "Invalid artist: a/./b"},
      {std::string("a\0b", 3), "Song", std::string("Invalid artist: a\0b", 19)},
      {"Artist", "..", "Invalid song name: .."},
      {"Artist", "x/../../etc", "Invalid song name: x/../../etc"},
      {"Artist", "", "Invalid song name: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.artist + " | " + row.song);
    auto r = run::check_song_names(row.artist, row.song);
    EXPECT_EQ(r.has_value(), row.error.empty());
    EXPECT_EQ(r ? "" : r.error().message, row.error);
    EXPECT_EQ(run::is_nested_name(row.artist), !row.error.starts_with("Invalid artist"));
  }
}

// The tier becomes part of the run folder's name: only the known ones pass.
TEST(RunFoldersTest, OnlyKnownTiers) {
  struct Row {
    std::string tier, error;
  };
  const std::vector<Row> rows = {
      {"lite", ""},
      {"core", ""},
      {"pro", "Unknown Tessel tier: pro"},
      {"Lite", "Unknown Tessel tier: Lite"},
      {"lite ", "Unknown Tessel tier: lite "},
      {"", "Unknown Tessel tier: "},
      {"x/../../../tmp/ESCAPED", "Unknown Tessel tier: x/../../../tmp/ESCAPED"},
      {"lite/..", "Unknown Tessel tier: lite/.."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.tier);
    auto r = run::check_tier(row.tier);
    EXPECT_EQ(r.has_value(), row.error.empty());
    EXPECT_EQ(r ? "" : r.error().message, row.error);
  }
}

TEST(RunFoldersTest, RunFolderNamesAndRoots) {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 14;
  t.tm_hour = 9;
  t.tm_min = 5;
  EXPECT_EQ(run::run_folder_name(t, "lite"), "20250314_0905--tessel-lite");
  EXPECT_EQ(run::run_folder_name(t, "core"), "20250314_0905--tessel-core");
  EXPECT_EQ(run::run_folder_name(t, "pro"), "20250314_0905--pro");

  store::DriveManager drives;
  ASSERT_TRUE(drives.add_drive(store::new_drive_record("d1", "/vol/one/Velmora")));
  ASSERT_TRUE(drives.add_drive(store::new_drive_record("d2", "/vol/two/Velmora")));
  ASSERT_TRUE(drives.set_default_drive("d2"));
  const store::DriveManager none;
  const fs::path fallback = "/home/u/Documents/Velmora";
  struct Row {
    std::string name;
    const store::DriveManager* drives;
    std::optional<std::string> masters_id, stems_id;
    fs::path masters, stems;
  };
  const std::vector<Row> rows = {
      {"defaults", &drives, std::nullopt, std::nullopt, "/vol/two/Velmora/Masters", "/vol/two/Velmora/Stems"},
      {"named drives", &drives, "d1", "d2", "/vol/one/Velmora/Masters", "/vol/two/Velmora/Stems"},
      {"unknown id falls back", &drives, "d9", std::nullopt, fallback / "Masters", "/vol/two/Velmora/Stems"},
      {"ids compare exactly", &drives, "D1", "d1 ", fallback / "Masters", fallback / "Stems"},
      {"no drives", &none, "d1", std::nullopt, fallback / "Masters", fallback / "Stems"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto roots = run::choose_roots(*row.drives, row.masters_id, row.stems_id, fallback);
    EXPECT_EQ(roots.masters, row.masters);
    EXPECT_EQ(roots.stems, row.stems);
  }
}

// Runs of one song and tier in one minute never share a run folder.
TEST(RunFoldersTest, RunFoldersAreCreatedExclusively) {
  test_support::TempDir dir;
  const run::RunRoots roots{.masters = dir / "Masters", .stems = dir / "Stems"};
  const std::string name = "20250314_0905--tessel-lite";
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) {
    auto folders = run::create_run_folders(roots, "Label/Artist", "Song", name);
    ASSERT_TRUE(folders) << folders.error().message;
    EXPECT_EQ(folders->masters_dir, dir / "Masters/Label/Artist/Song");
    EXPECT_EQ(folders->stems_dir, dir / "Stems/Label/Artist/Song" / folders->run_folder);
    EXPECT_TRUE(fs::is_directory(folders->stems_dir));
    made.push_back(folders->run_folder);
    std::ofstream(folders->stems_dir / "vocals.wav") << i;
  }
  EXPECT_EQ(made, (std::vector<std::string>{name, name + "-2", name + "-3"}));
  // Each run kept its own file.
  EXPECT_EQ(read_text(dir / "Stems/Label/Artist/Song" / name / "vocals.wav"), "0");
  EXPECT_EQ(read_text(dir / "Stems/Label/Artist/Song" / (name + "-3") / "vocals.wav"), "2");

  // A file where a folder must go: the system's text after the step's prefix.
  std::ofstream(dir / "Blocked") << "x";
  auto masters = run::create_run_folders({.masters = dir / "Blocked", .stems = dir / "Stems"}, "A", "S", name);
  ASSERT_FALSE(masters);
  EXPECT_EQ(masters.error().message, "Failed to create masters dir: Not a directory");
  auto stems = run::create_run_folders({.masters = dir / "Masters", .stems = dir / "Blocked"}, "A", "S", name);
  ASSERT_FALSE(stems);
  EXPECT_EQ(stems.error().message, "Failed to create stems dir: Not a directory");
}

// Names that would lead out of the roots, or that no folder can bear, create nothing at all.
TEST(RunFoldersTest, NamesLeavingTheRootsCreateNothing) {
  test_support::TempDir dir;
  const run::RunRoots roots{.masters = dir / "drive/Masters", .stems = dir / "drive/Stems"};
  fs::create_directories(dir / "drive/Stems/A/S/20250314_0905--x");
  struct Row {
    std::string artist, song, run_folder, error;
  };
  const std::vector<Row> rows = {
      {"../A", "S", "20250314_0905--tessel-lite", "Invalid artist: ../A"},
      {"A", "S/../..", "20250314_0905--tessel-lite", "Invalid song name: S/../.."},
      {"A", "S", "20250314_0905--x/../../../../../ESCAPED",
       "Invalid run folder: 20250314_0905--x/../../../../../ESCAPED"},
      {"A", "S", "..", "Invalid run folder: .."},
      {"A", "S", "", "Invalid run folder: "},
      {"A", "S", "a/b", "Invalid run folder: a/b"},
      // A name the file system cannot hold would fail after its parents were made.
      {"A", std::string(300, 's'), "20250314_0905--tessel-lite", "Failed to create masters dir: File name too long"},
      {"Label/" + std::string(256, 'a'), "S", "20250314_0905--tessel-lite",
       "Failed to create masters dir: File name too long"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.run_folder);
    auto made = run::create_run_folders(roots, row.artist, row.song, row.run_folder);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message, row.error);
    auto paths = run::run_paths(roots, row.artist, row.song, row.run_folder);
    ASSERT_FALSE(paths);
    EXPECT_EQ(paths.error().message, row.error);
  }
  EXPECT_FALSE(fs::exists(dir / "drive/Masters"));
  EXPECT_FALSE(fs::exists(dir / "ESCAPED"));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"drive"});
  EXPECT_EQ(entries(dir / "drive/Stems/A/S"), std::vector<std::string>{"20250314_0905--x"});
}

TEST(RunFoldersTest, MasterCopy) {
  test_support::TempDir dir;
  const fs::path masters = dir / "masters";
  fs::create_directories(masters);
  const fs::path song = dir / "in" / "song.flac";
  test_support::write_file(song, std::string(200000, 's'));

  // Copied whole; a later run of the same bytes finds its copy there. A name
  // held by anything else is never taken for the copy: the next free name is.
  fs::create_directories(masters / "folder.wav");
  fs::create_symlink(dir / "elsewhere", masters / "linked.flac");  // dangling, never followed
  test_support::write_file(dir / "in" / "folder.wav", std::string("in a folder's place"));
  test_support::write_file(dir / "in" / "linked.flac", std::string("in a link's place"));
  struct Row {
    std::string name;
    fs::path source;
    std::string source_text;  // written first, when not empty
    std::string made;         // the copy's name, empty when none was made
    std::vector<std::string> after;
  };
  const std::vector<Row> rows = {
      {"first copy", song, "", "song.flac", {"folder.wav", "linked.flac", "song.flac"}},
      {"the same bytes again", song, "", "", {"folder.wav", "linked.flac", "song.flac"}},
      {"the source changed", song, "changed", "song-2.flac", {"folder.wav", "linked.flac", "song-2.flac", "song.flac"}},
      {"the changed bytes again", song, "", "", {"folder.wav", "linked.flac", "song-2.flac", "song.flac"}},
      {"a folder holds the name",
       dir / "in" / "folder.wav",
       "",
       "folder-2.wav",
       {"folder-2.wav", "folder.wav", "linked.flac", "song-2.flac", "song.flac"}},
      {"a dangling link holds the name",
       dir / "in" / "linked.flac",
       "",
       "linked-2.flac",
       {"folder-2.wav", "folder.wav", "linked-2.flac", "linked.flac", "song-2.flac", "song.flac"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.source_text.empty()) test_support::write_file(row.source, row.source_text);
    const auto made = run::copy_master(row.source, masters);
    EXPECT_EQ(made ? made->path : fs::path(), row.made.empty() ? fs::path() : masters / row.made);
    if (made) {
      EXPECT_EQ(read_text(made->path), read_text(row.source));
    }
    EXPECT_EQ(entries(masters), row.after);
  }
  EXPECT_EQ(read_text(masters / "song.flac"), std::string(200000, 's'));
  EXPECT_TRUE(fs::is_directory(masters / "folder.wav"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  // A copy is removed only while its name holds the very file made.
  test_support::write_file(dir / "in" / "gone.wav", std::string("undecodable"));
  const auto gone = run::copy_master(dir / "in" / "gone.wav", masters);
  ASSERT_TRUE(gone);
  run::remove_master_copy(*gone);
  EXPECT_FALSE(fs::exists(masters / "gone.wav"));
  const auto replaced = run::copy_master(dir / "in" / "gone.wav", masters);
  ASSERT_TRUE(replaced);
  fs::remove(masters / "gone.wav");
  test_support::write_file(masters / "gone.wav", std::string("the user's file"));
  run::remove_master_copy(*replaced);
  EXPECT_EQ(read_text(masters / "gone.wav"), "the user's file");
  fs::remove(masters / "gone.wav");
  const std::vector<std::string> kept = {"folder-2.wav", "folder.wav",  "linked-2.flac",
                                         "linked.flac",  "song-2.flac", "song.flac"};

  // A folder, a FIFO without a writer or a device as the source: nothing
  // copied, nothing left, and the answer comes at once.
  ASSERT_EQ(::mkfifo((dir / "in" / "pipe.wav").c_str(), 0600), 0);
  for (const fs::path& source : {dir / "in", dir / "in" / "pipe.wav", fs::path("/dev/zero")}) {
    SCOPED_TRACE(source.string());
    auto copied = std::async(std::launch::async, [&] { return run::copy_master(source, masters); });
    if (copied.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      const int release = ::open(source.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // lets a held open go
      ADD_FAILURE() << "the master copy waited on " << source;
      copied.wait();
      if (release >= 0) ::close(release);
    }
    EXPECT_FALSE(copied.get());
    EXPECT_EQ(entries(masters), kept);
  }

  // A copy that fails half-way (the file size limit stops the write) leaves no
  // partial master behind that a later run would take as present.
  const fs::path big = dir / "in" / "big.wav";
  test_support::write_file(big, std::string(300000, 'b'));
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_FALSE(run::copy_master(big, masters));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  EXPECT_EQ(entries(masters), kept);
  // Once the copy can work, the next run makes it.
  run::copy_master(big, masters);
  EXPECT_EQ(read_text(masters / "big.wav"), std::string(300000, 'b'));
}

}  // namespace
