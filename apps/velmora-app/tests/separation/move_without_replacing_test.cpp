// A finished file takes its name only when nothing holds it: a file or a
// dangling link already there stays untouched, and so does the moved file.
#include "tools/output_dirs/move_without_replacing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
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

// Every road to the name: the no-replace rename this file system has, and the
// steps for file systems without it (a hard link; a rename checked just before).
TEST(MoveWithoutReplacingTest, TakesOnlyAFreeName) {
  namespace tools = velmora::app::tools;
  using Move = std::function<std::error_code(const fs::path&, const fs::path&)>;
  const std::vector<std::pair<std::string, Move>> moves = {
      {"no-replace rename", [](const fs::path& a, const fs::path& b) { return tools::move_without_replacing(a, b); }},
      {"hard link", [](const fs::path& a,
                       const fs::path& b) { return tools::detail::move_by_link(a, b, tools::WithoutLinks::Fail); }},
      {"checked rename", [](const fs::path& a, const fs::path& b) { return tools::detail::checked_rename(a, b); }},
  };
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
  for (const auto& [how, move] : moves) {
    test_support::TempDir dir;
    std::ofstream(dir / "held") << "theirs";
    fs::create_symlink(dir / "gone", dir / "link");
    for (const auto& row : rows) {
      SCOPED_TRACE(how + ": " + row.name);
      if (row.from != "missing") std::ofstream(dir / row.from) << "ours";
      EXPECT_EQ(move(dir / row.from, dir / row.to), row.error);
      EXPECT_EQ(contents(dir / row.to), row.to_after);
      EXPECT_EQ(fs::exists(dir / row.from), row.from_stays);
      if (row.from_stays) {
        EXPECT_EQ(contents(dir / row.from), "ours");
      }
    }
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_FALSE(fs::exists(dir / "d.wav"));
  }
}

}  // namespace
