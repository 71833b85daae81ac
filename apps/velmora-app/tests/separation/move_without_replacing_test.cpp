// A finished file takes its name only when nothing holds it: a file or a
// dangling link already there stays untouched, and so does the moved file.
#include "tools/output_dirs/move_without_replacing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MoveWithoutReplacingTest, TakesOnlyAFreeName) {
  test_support::TempDir dir;
  std::ofstream(dir / "held") << "theirs";
  fs::create_symlink(dir / "gone", dir / "link");
  struct Row {
    std::string name;
    std::string from;  // written with "ours" unless it is "missing"
    std::string to;
    std::error_code error;
    std::string to_after;  // the contents of `to` afterwards ("" for a dangling link)
    bool from_stays;
  };
  const std::vector<Row> rows = {
      {"a free name", "a.part", "a.wav", {}, "ours", false},
      {"a file holds the name", "b.part", "held", std::make_error_code(std::errc::file_exists), "theirs", true},
      {"a dangling link holds the name", "c.part", "link", std::make_error_code(std::errc::file_exists), "", true},
      {"nothing to move", "missing", "d.wav", std::make_error_code(std::errc::no_such_file_or_directory), "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.from != "missing") std::ofstream(dir / row.from) << "ours";
    EXPECT_EQ(velmora::app::tools::move_without_replacing(dir / row.from, dir / row.to), row.error);
    EXPECT_EQ(contents(dir / row.to), row.to_after);
    EXPECT_EQ(fs::exists(dir / row.from), row.from_stays);
    if (row.from_stays) {
      EXPECT_EQ(contents(dir / row.from), "ours");
    }
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link"));
  EXPECT_FALSE(fs::exists(dir / "d.wav"));
}

}  // namespace
