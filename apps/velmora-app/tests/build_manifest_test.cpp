// The build manifest as the build writes it: a throw-away git repository
// stands for the source tree, and Debian's python reads the JSON.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "common/json.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Runs git inside `repo` and returns its standard output without trailing newlines, so a hash from
// `rev-parse HEAD` can be compared with the manifest's text as it stands. The identity comes from
// `-c` options, which git takes only before the subcommand, so commits work on a machine with no
// git user set up. A failing command is recorded against the test, but the caller goes on.
std::string git(const fs::path& repo, std::vector<std::string> args) {
  std::vector<std::string> argv = {"git", "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test_support::run(argv);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// The current UTC time in whole seconds. Its fields run from year to second at fixed width, so
// comparing two such texts as strings also orders them in time.
std::string utc_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

struct Built {
  common::Json manifest;  // as python's json module reads it
  std::string source;     // the generated C++ file
};

// Runs the tool's two steps in the order they need: `state` writes state.json, then `manifest`
// reads it to make the C++ file and the JSON. The checks are EXPECT because gtest's ASSERT macros
// return without a value and cannot stand in a function that returns one.
Built build(const fs::path& tool, const fs::path& repo, const fs::path& out, const std::string& user) {
  // `env` puts our values first: run() adds its variables after the inherited ones.
  auto state = test_support::run({"env", "USER=" + user, "VELMORA_WORKFLOW=4711", tool.string(), "state",
                                  (out / "state.json").string(), repo.string(), "1.2.3", "ci"});
  EXPECT_EQ(state.exit_code, 0) << state.err;
  auto manifest = test_support::run({tool.string(), "manifest", (out / "state.json").string(),
                                     (out / "build_info.cpp").string(), (out / "manifest.json").string()});
  EXPECT_EQ(manifest.exit_code, 0) << manifest.err;
  auto read = test_support::run({"/usr/bin/python3", "-c",
                                 "import json,sys; print(json.dumps(json.load(open(sys.argv[1])), sort_keys=False))",
                                 (out / "manifest.json").string()});
  EXPECT_EQ(read.exit_code, 0) << read.err;
  std::ifstream in(out / "build_info.cpp");
  return {common::Json::parse(read.out), std::string(std::istreambuf_iterator<char>(in), {})};
}

TEST(BuildManifest, WrittenAtBuildTimeAsValidJsonWithTheCurrentCommit) {
  const fs::path tool = test_support::binary_dir() / "apps" / "velmora-app" / "velmora_build_manifest";
  ASSERT_TRUE(fs::exists(tool));
  test_support::TempDir dir;
  const fs::path repo = dir / "src";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  std::ofstream(repo / "a.txt") << "one";
  git(repo, {"add", "a.txt"});
  git(repo, {"commit", "-q", "-m", "one"});

  struct Row {
    const char* name;
    std::string user;
    bool new_commit;  // a commit lands before this build
  };
  // The rows run in order on one repository and one output folder, so each build after the first
  // finds the files of the one before and must replace what changed.
  const Row rows[] = {
      {"first build", "builder", false},
      {"a quote and a backslash in the user name", "we\"ird\\user", false},
      {"after a new commit", "builder", true},
  };
  // Taken once before the builds as a lower bound for all rows. A build within the same second
  // gives an equal text, hence the later check for "not less".
  const std::string start = utc_now();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.new_commit) {
      std::ofstream(repo / "a.txt") << "two";
      git(repo, {"commit", "-q", "-am", "two"});
    }
    const std::string head = git(repo, {"rev-parse", "HEAD"});
    Built b = build(tool, repo, dir.path(), row.user);
    const auto& m = b.manifest;
    std::vector<std::string> keys;
    for (const auto& [k, v] : m.items()) keys.push_back(k);
    // The order counts here, not just the set of keys: python prints them as the file has them
    // (sort_keys=False).
    EXPECT_EQ(keys, (std::vector<std::string>{"app", "tag", "commit", "commitShort", "workflow", "builtAt", "builtBy",
                                              "runner", "environment"}));
    EXPECT_EQ(m["app"], "velmora-app");
    EXPECT_EQ(m["tag"], "velmora-app-v1.2.3");
    EXPECT_EQ(m["commit"], head);
    EXPECT_EQ(m["commitShort"], head.substr(0, 7));
    EXPECT_EQ(m["workflow"], "4711");
    EXPECT_GE(m["builtAt"].get<std::string>(), start);
    EXPECT_EQ(m["builtBy"], row.user);
    EXPECT_FALSE(m["runner"].get<std::string>().empty());
    EXPECT_EQ(m["environment"], "ci");
    EXPECT_NE(b.source.find("std::string_view app_version()"), std::string::npos);
  }

  // An unchanged state is not rewritten, so nothing that follows it rebuilds.
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat((dir / "state.json").c_str(), &before), 0);
  // Repeats the inputs of the last row, user and commit included; a value changed in build() must
  // change here too, or the state would differ.
  auto again = test_support::run({"env", "USER=builder", "VELMORA_WORKFLOW=4711", tool.string(), "state",
                                  (dir / "state.json").string(), repo.string(), "1.2.3", "ci"});
  ASSERT_EQ(again.exit_code, 0);
  ASSERT_EQ(::stat((dir / "state.json").c_str(), &after), 0);
  // A new file moved over the old one would show another inode; writing in place would move the
  // modification time.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

}  // namespace
