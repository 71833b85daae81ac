// The tool output folders: where they are for each kind of home, and the
// listing of a tool folder and of the folders inside it.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "test_support/temp_dir.h"
#include "tools/output_dirs/output_dirs.h"
#include "tools/output_dirs/output_listing.h"

namespace {

namespace fs = std::filesystem;
using velmora::app::tools::DirEntry;
using velmora::app::tools::list_output_dir;

// The folders are worked out from the current environment at the time of the call, so a row can
// swap the environment and ask again. A documents folder wins over the home, and with neither set
// the paths start at ".".
TEST(OutputDirsTest, Places) {
  const common::paths::Environment previous = common::paths::current();
  struct Row {
    std::string name;
    std::optional<std::string> home, documents;
    std::string stems, mimik;
  };
  const std::vector<Row> rows = {
      {"home", "/h", std::nullopt, "/h/Documents/Velmora/poc-outputs/stems", "/h/Documents/Velmora/poc-outputs/mimik"},
      {"documents folder of its own", "/h", "/d/Docs", "/d/Docs/Velmora/poc-outputs/stems",
       "/d/Docs/Velmora/poc-outputs/mimik"},
      {"documents folder without a home", std::nullopt, "/d/Docs", "/d/Docs/Velmora/poc-outputs/stems",
       "/d/Docs/Velmora/poc-outputs/mimik"},
      {"neither: the working folder", std::nullopt, std::nullopt, "./Velmora/poc-outputs/stems",
       "./Velmora/poc-outputs/mimik"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    common::paths::Environment env;
    env.home = row.home;
    env.xdg_documents = row.documents;
    common::paths::set_current(env);
    EXPECT_EQ(velmora::app::tools::stems_output_dir(), fs::path(row.stems));
    EXPECT_EQ(velmora::app::tools::mimik_output_dir(), fs::path(row.mimik));
  }
  // The loop uses EXPECT, which does not leave the test on a mismatch, so this line is reached. An
  // ASSERT in the loop would return first and leave a row's environment in place for the tests
  // that follow.
  common::paths::set_current(previous);
}

// home_ is constructed before SetUp runs, so the tool folder is first asked for once the temporary
// home is there. The tree mixes dated and plain folders, dot names, files whose names differ only
// in case, and links that lead inside and outside.
class OutputListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stems_ = velmora::app::tools::stems_output_dir();
    fs::create_directories(stems_ / "song_20250101_120000");
    fs::create_directories(stems_ / "song_20250102_120000");
    fs::create_directories(stems_ / "song");
    // Neither this folder nor the file .hidden appears in the expected listing: names that start
    // with a dot are left out.
    fs::create_directories(stems_ / ".cache");
    std::ofstream(stems_ / "song_20250101_120000" / "vocals.wav") << std::string(2048, 'v');
    std::ofstream(stems_ / "a.txt") << "abc";
    std::ofstream(stems_ / "B");
    // Just over one MiB, 1.00048828125 in the listing's unit, so a size rounded to whole or
    // hundredth MiB would not match.
    std::ofstream(stems_ / "b") << std::string((1 << 20) + 512, 'b');
    std::ofstream(stems_ / ".hidden") << "h";
    // The target is relative and 20 characters long. That length is the size the listing expects
    // for the link, not the size of the folder it leads to.
    fs::create_directory_symlink("song_20250101_120000", stems_ / "link");
    fs::create_directories(home_.root() / "outside");
    fs::create_directory_symlink(home_.root() / "outside", stems_ / "song_escape");
  }

  test_support::TempHome home_;
  fs::path stems_;
};

TEST_F(OutputListingTest, Listings) {
  const std::string s = stems_.string();
  // Dividing by 1024 is exact in binary floating point (2048 bytes give 0.001953125), so the sizes
  // can be compared with == and need no tolerance.
  const double vocals_mb = 2048.0 / 1024.0 / 1024.0;
  // A link's own size: the length of the path it holds.
  const double escape_mb = static_cast<double>((home_.root() / "outside").string().size()) / 1024.0 / 1024.0;
  struct Row {
    std::string name;
    std::string tool;
    // Without a value, the tool's own folder is listed.
    std::optional<fs::path> dir;
    std::vector<DirEntry> entries;
    std::string error;
  };
  // Names are ordered by their bytes: "B" comes before "a.txt" and "b", and among the descending
  // folders "song" comes after the longer names that start with it. The last row needs whole path
  // components compared, since as plain text "<stems>-other" also starts with the stems path. A
  // folder that does not exist gives an empty listing and no error, provided it lies inside.
  const std::vector<Row> rows = {
      {"the stems folder: folders descending, then files ascending, links as files",
       "stems",
       std::nullopt,
       {{"song_20250102_120000", s + "/song_20250102_120000", true, 0.0},
        {"song_20250101_120000", s + "/song_20250101_120000", true, 0.0},
        {"song", s + "/song", true, 0.0},
        {"B", s + "/B", false, 0.0},
        {"a.txt", s + "/a.txt", false, 3.0 / 1048576.0},
        {"b", s + "/b", false, static_cast<double>((1 << 20) + 512) / 1048576.0},
        {"link", s + "/link", false, 20.0 / 1048576.0},
        {"song_escape", s + "/song_escape", false, escape_mb}},
       ""},
      {"a run folder inside",
       "stems",
       stems_ / "song_20250101_120000",
       {{"vocals.wav", s + "/song_20250101_120000/vocals.wav", false, vocals_mb}},
       ""},
      {"a folder inside that does not exist", "stems", stems_ / "missing", {}, ""},
      {"the mimik folder before it exists", "mimik", std::nullopt, {}, ""},
      {"a tool name with a capital", "Stems", std::nullopt, {}, "Unknown tool: Stems"},
      {"an unknown tool fails before the folder is looked at", "rvc", stems_, {}, "Unknown tool: rvc"},
      {"a file", "stems", stems_ / "a.txt", {}, "Failed to read dir: Not a directory"},
      {"a folder outside", "stems", "/etc", {}, "Folder is outside the tool folder: /etc"},
      {"dot-dot out of the folder", "stems", stems_ / "..", {}, "Folder is outside the tool folder: " + s + "/.."},
      {"a link inside that leads outside",
       "stems",
       stems_ / "song_escape",
       {},
       "Folder is outside the tool folder: " + s + "/song_escape"},
      {"the stems folder is outside the mimik folder", "mimik", stems_, {}, "Folder is outside the tool folder: " + s},
      {"a sibling whose name starts like the folder",
       "stems",
       fs::path(s + "-other"),
       {},
       "Folder is outside the tool folder: " + s + "-other"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto listed = list_output_dir(row.tool, row.dir);
    EXPECT_EQ(listed ? "" : listed.error().message, row.error);
    if (listed) {
      EXPECT_EQ(*listed, row.entries);
    }
  }
}

// The stem tool lists a finished run on a drive: folders below the drive's
// "Masters" and "Stems" are allowed, the rest of the drive is not.
TEST_F(OutputListingTest, RunFoldersOnDrives) {
  const fs::path drive = home_.root() / "drive";
  const fs::path run = drive / "Stems" / "Artist" / "Song" / "20250101_1200--tessel-lite";
  // This makes "Stems" but not "Masters", so the second row asks for a folder whose allowed root
  // does not exist either and still expects an empty listing.
  fs::create_directories(run);
  fs::create_directories(drive / "Private");
  std::ofstream(run / "vocals.wav") << std::string(1024, 'v');
  // These roots are allowed in addition to the tool's own folder. The same run folder is asked for
  // once more at the end without them and is refused.
  const std::vector<fs::path> roots = {drive / "Masters", drive / "Stems"};
  struct Row {
    std::string name;
    fs::path dir;
    std::vector<DirEntry> entries;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"a run folder", run, {{"vocals.wav", (run / "vocals.wav").string(), false, 1024.0 / 1048576.0}}, ""},
      {"a masters folder that does not exist yet", drive / "Masters" / "Artist", {}, ""},
      {"another folder of the drive",
       drive / "Private",
       {},
       "Folder is outside the tool folder: " + (drive / "Private").string()},
      {"dot-dot out of the stems folder",
       drive / "Stems" / "..",
       {},
       "Folder is outside the tool folder: " + (drive / "Stems" / "..").string()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto listed = list_output_dir("stems", row.dir, roots);
    EXPECT_EQ(listed ? "" : listed.error().message, row.error);
    if (listed) {
      EXPECT_EQ(*listed, row.entries);
    }
  }
  // Without the roots, the run folder is refused as before.
  EXPECT_FALSE(list_output_dir("stems", run).has_value());
}

// A run writing into the folder while it is listed: entries that vanish
// between reading the folder and reading their status are left out.
TEST_F(OutputListingTest, EntriesThatVanishAreSkipped) {
  // SetUp leaves this folder empty, so the files in it come from the writer thread alone.
  const fs::path busy = stems_ / "song_20250102_120000";
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    while (!stop) {
      // The unnamed stream closes at the end of the statement, so the file stays behind empty and
      // no descriptor is held.
      for (int i = 0; i < 200; ++i) std::ofstream(busy / ("part" + std::to_string(i)));
      for (int i = 0; i < 200; ++i) fs::remove(busy / ("part" + std::to_string(i)));
    }
  });
  // Failures are counted and checked after the join. An ASSERT inside the loop would return while
  // the writer is still joinable, and destroying a joinable std::thread ends the whole program.
  int failures = 0;
  std::string first_error;
  for (int i = 0; i < 300; ++i) {
    auto listed = list_output_dir("stems", busy);
    if (!listed) {
      ++failures;
      if (first_error.empty()) first_error = listed.error().message;
    }
  }
  // The writer looks at the flag between its rounds of 200 files, so the join can wait for one
  // round to finish.
  stop = true;
  writer.join();
  EXPECT_EQ(failures, 0) << first_error;
}

}  // namespace
