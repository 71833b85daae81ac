/*
 * Checks where the Python interpreter of an environment folder is expected and how the probe
 * judges it. Small shell scripts are written to that path and run by probe_proteus_env, whose
 * answer follows from whether the interpreter starts and exits with 0.
 */
#include "ovri/models/proteus_env.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.h"

namespace ovri::models {
namespace {

namespace fs = std::filesystem;

TEST(ProteusEnv, PythonPath) {
  EXPECT_EQ(proteus_python_path("/data/ovri/ai/proteus"), fs::path("/data/ovri/ai/proteus/.proteus-deps/bin/python"));
}

// Small stand-in interpreters in place of the environment's python.
TEST(ProteusEnv, ProbeAnswersByExitStatus) {
  struct Row {
    std::string name;
    std::string script;  // empty: no interpreter at all
    fs::perms perms = fs::perms::owner_all;
    bool expected;
  };
  // Output on either stream does not affect the answer. The second script exits with 3 unless it
  // gets exactly the two expected arguments, so changing the probe's command means changing this
  // row.
  const std::vector<Row> rows = {
      {"exit 0 and prints nothing", "#!/bin/sh\nexit 0\n", fs::perms::owner_all, true},
      {"exactly the probe's arguments",
       "#!/bin/sh\n[ $# -eq 2 ] && [ \"$1\" = -c ] && [ \"$2\" = 'import sys; print(sys.version)' ] || exit 3\n"
       "echo 3.11.0; echo noise >&2\n",
       fs::perms::owner_all, true},
      {"exit 1", "#!/bin/sh\nexit 1\n", fs::perms::owner_all, false},
      {"killed by a signal", "#!/bin/sh\nkill -9 $$\n", fs::perms::owner_all, false},
      {"not executable", "#!/bin/sh\nexit 0\n", fs::perms::owner_read | fs::perms::owner_write, false},
      {"not a program", "plain text\n", fs::perms::owner_all, false},
      {"missing", "", fs::perms::owner_all, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    test_support::TempDir dir;
    if (!r.script.empty()) {
      auto python = proteus_python_path(dir.path());
      fs::create_directories(python.parent_path());
      // The temporary stream closes at the end of this statement. Linux refuses to execute a file
      // still open for writing.
      std::ofstream(python) << r.script;
      fs::permissions(python, r.perms);
    }
    EXPECT_EQ(probe_proteus_env(dir.path()), r.expected);
  }

  // A real interpreter behind a link.
  test_support::TempDir dir;
  // Machines without this interpreter skip the link check.
  if (fs::exists("/usr/bin/python3")) {
    auto python = proteus_python_path(dir.path());
    fs::create_directories(python.parent_path());
    fs::create_symlink("/usr/bin/python3", python);
    EXPECT_TRUE(probe_proteus_env(dir.path()));
  }
}

}  // namespace
}  // namespace ovri::models
