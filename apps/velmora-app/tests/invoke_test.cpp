// End to end through the headless program: JSON lines in, JSON lines out.
#include <gtest/gtest.h>

#include "common/json.h"
#include "test_support/invoke.h"
#include "test_support/temp_dir.h"

namespace {

using common::Json;

std::vector<Json> invoke(const std::string& input, const test_support::TempDir& home) {
  auto session = test_support::invoke_program(input, home.path());
  EXPECT_EQ(session.exit_code, 0) << session.log;
  return session.lines;
}

TEST(VelmoraInvoke, AnswersEachLineInOrder) {
  test_support::TempDir home;
  auto lines = invoke(
      "{\"cmd\":\"get_app_manifest\",\"args\":{}}\n"
      "{\"cmd\":\"is_keychain_authorized\",\"args\":{}}\n"
      "{\"cmd\":\"no_such_command\",\"args\":{}}\n"
      "not json\n"
      "{\"cmd\":\"get_drag_icon_path\",\"args\":{},\"id\":7}\n"
      "{\"cmd\":\"open_devtools\",\"args\":{}}\n",
      home);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0]["ok"]["manifest"]["version"], "0.4.2");
  EXPECT_EQ(lines[0]["ok"]["buildInfo"]["app"], "velmora-app");
  EXPECT_EQ(lines[0]["ok"]["buildInfo"]["tag"], "velmora-app-v0.4.2");
  EXPECT_EQ(lines[1]["ok"], false);
  EXPECT_EQ(lines[2]["err"], "Command no_such_command not found");
  EXPECT_TRUE(lines[3].contains("err"));
  EXPECT_EQ(lines[4]["id"], 7);
  EXPECT_EQ(lines[4]["ok"], (home / "run" / "velmora-drag-icon.png").string());
  EXPECT_EQ(lines[5]["err"], "Main window not found");
}

}  // namespace

namespace {

// A request line nested deeper than the reader's limit is refused before
// anything copies it, and the program goes on answering. The line itself and
// its "args" object are the first two of the 128 levels.
TEST(VelmoraInvoke, RefusesLinesNestedDeeperThanTheLimitAndAnswersOn) {
  struct Row {
    const char* name;
    std::size_t key_levels;  // arrays nested around nothing, as the value of "key"
    Json reply;
  };
  const Json too_deep = {{"err", "invalid request line: JSON nested deeper than 128 levels"}};
  const Row rows[] = {
      {"at the limit: the router reads the arguments",
       126,
       {{"err", "invalid args `key` for command `get_setting`: invalid type: sequence, expected a string"}}},
      {"one level past the limit", 127, too_deep},
      {"fifty thousand levels", 50000, too_deep},
  };
  std::string input;
  for (const auto& row : rows) {
    input += R"({"cmd":"get_setting","args":{"key":)" + std::string(row.key_levels, '[') +
             std::string(row.key_levels, ']') + "}}\n";
  }
  input += "{\"cmd\":\"is_keychain_authorized\",\"args\":{}}\n";
  test_support::TempDir home;
  auto lines = invoke(input, home);
  ASSERT_EQ(lines.size(), std::size(rows) + 1);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(lines[i], rows[i].reply);
  }
  EXPECT_EQ(lines.back(), (Json{{"ok", false}}));
}

}  // namespace
