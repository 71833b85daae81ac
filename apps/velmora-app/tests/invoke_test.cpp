// End to end through the headless program: JSON lines in, JSON lines out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "common/read_file.h"
#include "test_support/invoke.h"
#include "test_support/invoke_process.h"
#include "test_support/process.h"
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

namespace {

// The program runs under its own name (ps, top and pgrep find it), and its
// OpenMP runtime starts once, with the short spin unless the environment
// chose the waiting. libgomp's own report (OMP_DISPLAY_ENV, printed when the
// runtime starts) says what it read; the program's environment, as its
// children get it, carries the setting it made.
TEST(VelmoraInvoke, KeepsItsNameAndStartsItsOpenMpRuntimeOnceWithItsWaiting) {
  ASSERT_TRUE(test_support::have_program("pgrep")) << "pgrep is missing (Debian package procps)";
  struct Row {
    const char* name;
    std::vector<std::string> env;
    std::string spin_count;       // as libgomp reports it
    const char* environ_setting;  // GOMP_SPINCOUNT in the program's own environment, or nullptr
  };
  const Row rows[] = {
      {"the environment says nothing", {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT"}, "20000", "GOMP_SPINCOUNT=20000"},
      {"OMP_WAIT_POLICY decides", {"GOMP_SPINCOUNT", "OMP_WAIT_POLICY=PASSIVE"}, "0", nullptr},
      {"GOMP_SPINCOUNT decides", {"OMP_WAIT_POLICY", "GOMP_SPINCOUNT=5000"}, "5000", "GOMP_SPINCOUNT=5000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir home;
    auto env = row.env;
    env.push_back("OMP_DISPLAY_ENV=VERBOSE");
    test_support::InvokeProcess program(home.path(), env);
    ASSERT_TRUE(program.started());
    // Its first answer: the program is past its start.
    program.call("is_keychain_authorized", Json::object(), "up");
    ASSERT_TRUE(program.reply_to("up")) << program.log();
    const std::filesystem::path proc = "/proc/" + std::to_string(program.pid());

    EXPECT_EQ(common::read_file(proc / "comm").value_or("unreadable"), "velmora-invoke\n");
    const auto found = test_support::run({"pgrep", "-x", "velmora-invoke"});
    EXPECT_NE(("\n" + found.out).find("\n" + std::to_string(program.pid()) + "\n"), std::string::npos)
        << "pgrep -x velmora-invoke: " << found.out;
    const std::string environ_text = common::read_file(proc / "environ").value_or("");
    std::vector<std::string> settings;
    for (std::size_t at = 0; at < environ_text.size();) {
      const auto end = environ_text.find('\0', at);
      const std::string entry = environ_text.substr(at, end - at);
      if (entry.starts_with("GOMP_SPINCOUNT=")) settings.push_back(entry);
      at = end == std::string::npos ? environ_text.size() : end + 1;
    }
    EXPECT_EQ(settings,
              row.environ_setting ? std::vector<std::string>{row.environ_setting} : std::vector<std::string>{});

    EXPECT_EQ(program.finish(), 0);
    const std::string log = program.log();
    std::size_t starts = 0;
    for (auto at = log.find("OPENMP DISPLAY ENVIRONMENT BEGIN"); at != std::string::npos;
         at = log.find("OPENMP DISPLAY ENVIRONMENT BEGIN", at + 1)) {
      ++starts;
    }
    EXPECT_EQ(starts, 1u) << log;
    EXPECT_NE(log.find("  GOMP_SPINCOUNT = '" + row.spin_count + "'\n"), std::string::npos) << log;
  }
}

}  // namespace

namespace {

// A sizes file the program cannot use stops it at start with the reason,
// before any request is answered.
TEST(VelmoraInvoke, StopsOnAModelSizesFileItCannotUse) {
  test_support::TempDir home;
  const auto write = [&](const char* name, const std::string& text) {
    const auto path = home / name;
    std::ofstream(path) << text;
    return path.string();
  };
  struct Row {
    const char* name;
    std::string file;
    std::string message;
  };
  const std::string missing = (home / "missing.json").string();
  const Row rows[] = {
      {"no such file", missing, "cannot read " + missing + ": No such file or directory\n"},
      {"not an object", write("list.json", "[1]"), "Invalid model sizes: not a JSON object\n"},
      {"a depth of zero", write("zero.json", R"({"tessel_core": {"depth": 0}})"),
       "Invalid model sizes: tessel_core.depth must be a positive integer\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto session = test_support::invoke_program("{\"cmd\":\"is_keychain_authorized\",\"args\":{}}\n", home.path(),
                                                {"VELMORA_MODEL_SIZES=" + row.file});
    EXPECT_EQ(session.exit_code, 1);
    EXPECT_TRUE(session.lines.empty()) << session.lines.size() << " lines";
    EXPECT_TRUE(session.log.ends_with(row.message)) << session.log;
  }
}

}  // namespace
