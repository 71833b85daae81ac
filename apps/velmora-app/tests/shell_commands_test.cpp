/*
 * Checks what three small commands report and what they leave on disk. The manifest test is pure
 * text in, JSON out, with a fallback object for unreadable build information. The drag icon tests
 * look at the file behind the returned path: its PNG header, its mode, and that entries already in
 * the folder survive. The keychain test puts different kinds of entries at one marker path and
 * expects the answer to follow whether that path resolves to something.
 */
#include "commands/devtools/shell_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "commands/shelter/keychain_status.h"
#include "ovri/redarudivez/sqlite/store_paths.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velmora::app::Json;
using velmora::app::commands::devtools::app_manifest;
using velmora::app::commands::devtools::DragIcon;

TEST(AppManifest, PassesTheEmbeddedObjectThroughOrFallsBack) {
  const std::string good =
      R"({"app":"velmora-app","tag":"velmora-app-v0.4.2","commit":"ebaa1a09ea5bd6d92c8a07de2eefb60809e6fde2",)"
      R"("commitShort":"ebaa1a0","workflow":"24281184943","builtAt":"2026-04-11T11:10:10Z","builtBy":"ci",)"
      R"("runner":"mac-7","environment":"production","extra":1})";
  Json r = app_manifest("0.4.2", good);
  EXPECT_EQ(r.begin().key(), "manifest");
  EXPECT_EQ(r["manifest"]["version"], "0.4.2");
  // The ten fields include "extra", so fields the application does not know are passed on and not
  // filtered out.
  EXPECT_EQ(r["buildInfo"].size(), 10u);
  EXPECT_EQ(r["buildInfo"]["extra"], 1);
  EXPECT_EQ(r["buildInfo"].dump(), Json::parse(good).dump());  // key order kept

  // Text that does not parse is no error: the version still comes from the first argument, and a
  // fixed object of seven fields, without workflow or runner, replaces the build information.
  Json broken = app_manifest("0.4.2-beta.1+7", "{not json");
  EXPECT_EQ(broken["manifest"]["version"], "0.4.2-beta.1+7");
  EXPECT_EQ(broken["buildInfo"].dump(),
            R"({"app":"velmora-app","tag":"dev","commit":"unknown","commitShort":"dev","builtAt":"unknown",)"
            R"("builtBy":"local","environment":"dev"})");
}

TEST(DragIcon, WrittenOncePerProcessAndNeverOverAnExistingEntry) {
  test_support::TempDir dir;
  DragIcon icon(dir.path());
  const std::string path = icon.path();
  EXPECT_EQ(path, (dir.path() / "velmora-drag-icon.png").string());
  // The file is a 32x32 RGBA PNG.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  // 33 bytes are the 8-byte PNG signature plus the whole 25-byte IHDR chunk. Width and height are
  // big-endian at offsets 16 and 20, so bytes 19 and 23 hold their lowest parts.
  ASSERT_GE(bytes.size(), 33u);
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
  EXPECT_EQ(static_cast<unsigned char>(bytes[19]), 32);  // width
  EXPECT_EQ(static_cast<unsigned char>(bytes[23]), 32);  // height
  EXPECT_EQ(static_cast<unsigned char>(bytes[25]), 6);   // RGBA
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Deleted while running: same path, not written again.
  fs::remove(path);
  EXPECT_EQ(icon.path(), path);
  EXPECT_FALSE(fs::exists(path));
}

TEST(DragIcon, ExistingFileAndPlantedLinkAreLeftAlone) {
  test_support::TempDir dir;
  {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // icon is asked for.
    std::ofstream(dir / "velmora-drag-icon.png") << "mine";
    DragIcon icon(dir.path());
    icon.path();
    std::ifstream in(dir / "velmora-drag-icon.png");
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "mine");
  }
  {
    test_support::TempDir other;
    // The link's target does not exist, so a write that followed the link would create it and be
    // noticed below.
    fs::create_symlink(other / "victim", other / "velmora-drag-icon.png");
    DragIcon icon(other.path());
    icon.path();
    EXPECT_FALSE(fs::exists(other / "victim"));  // the link was not followed
  }
}

TEST(KeychainStatus, FollowsTheMarkerPath) {
  test_support::TempHome home;
  const auto marker = ovri::redarudivez::sqlite::shelter_marker_path();
  fs::create_directories(marker.parent_path());
  struct Case {
    const char* name;
    void (*make)(const fs::path& marker);
    bool expected;
  };
  // An empty file or a folder counts as much as a file with content; a link counts only when its
  // target exists.
  const Case cases[] = {
      {"absent", [](const fs::path&) {}, false},
      {"file", [](const fs::path& m) { std::ofstream(m) << ""; }, true},
      {"folder", [](const fs::path& m) { fs::create_directory(m); }, true},
      {"link to a file",
       [](const fs::path& m) {
         std::ofstream(m.parent_path() / "target") << "";
         fs::create_symlink(m.parent_path() / "target", m);
       },
       true},
      {"dangling link", [](const fs::path& m) { fs::create_symlink(m.parent_path() / "gone", m); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Every case starts without a marker. Removing a link leaves its target behind, so the target
    // is removed separately.
    fs::remove_all(marker, ec);
    fs::remove(marker.parent_path() / "target", ec);
    c.make(marker);
    EXPECT_EQ(velmora::app::commands::shelter::is_keychain_authorized(), c.expected);
  }
}

}  // namespace
