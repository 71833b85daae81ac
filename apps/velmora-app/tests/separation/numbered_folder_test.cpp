// A run's own folder: the bare name, then the numbered names in turn, with
// whatever entry holds a name counting as taken, the bound on the numbers and
// a parent that is not there.
#include "tools/output_dirs/numbered_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace tools = velmora::app::tools;

// The rows share one temporary tree and change it as they run: a folder made for one row is an
// entry in the way of the rows after it. A new row therefore has to reckon with the names made
// before it.
TEST(NumberedFolderTest, FirstFreeNameIsCreated) {
  test_support::TempDir dir;
  fs::create_directories(dir / "taken");
  fs::create_directories(dir / "taken-2");
  fs::create_directories(dir / "full");
  fs::create_directories(dir / "full_2");
  fs::create_directories(dir / "full_3");
  std::ofstream(dir / "file") << "x";
  // The target "gone" does not exist, so a check that follows the link would call the name free.
  // Only a look at the entry itself finds it taken.
  fs::create_symlink(dir / "gone", dir / "link");
  struct Row {
    std::string name;
    std::string parent;  // relative to dir
    std::string base;
    std::string separator;
    // The bare name counts towards the bound: with base "full" and a bound of 3, the names tried
    // are full, full_2 and full_3.
    int most;
    std::string made;  // the name created; empty on error
    std::error_code error;
  };
  const std::vector<Row> rows = {
      {"free name", "", "run", "_", 5, "run", {}},
      {"folders take names, '-' numbering", "", "taken", "-", 5, "taken-3", {}},
      {"the other separator has its own numbers", "", "taken", "_", 5, "taken_2", {}},
      {"a file takes the name", "", "file", "-", 5, "file-2", {}},
      {"a dangling link takes the name", "", "link", "_", 5, "link_2", {}},
      {"every name up to the bound taken", "", "full", "_", 3, "", std::make_error_code(std::errc::file_exists)},
      {"a bound of one tries the bare name only", "", "taken", "-", 1, "",
       std::make_error_code(std::errc::file_exists)},
      {"a missing parent is not made", "missing", "run", "_", 5, "",
       std::make_error_code(std::errc::no_such_file_or_directory)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path parent = row.parent.empty() ? dir.path() : dir / row.parent;
    auto made = tools::create_numbered_folder(parent, row.base, {.separator = row.separator, .most = row.most});
    // Two error codes are equal only if value and category both match, so the errors have to come
    // in the generic category that make_error_code(std::errc) uses.
    EXPECT_EQ(made ? std::error_code() : made.error(), row.error);
    EXPECT_EQ(made ? made->name : "", row.made);
    if (!made) continue;
    EXPECT_EQ(made->path, parent / row.made);
    // symlink_status does not follow links, so a link to a folder would fail here.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(made->path)));
    EXPECT_TRUE(fs::is_empty(made->path));
  }
  // A refused call leaves nothing behind: no parent made on the way, and no name past the bound.
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_FALSE(fs::exists(dir / "full_4"));
  EXPECT_FALSE(fs::exists(dir / "taken-4"));
}

}  // namespace
