/*
 * Checks how the folder lookups turn environment values into paths. The lookups take no arguments
 * and depend on a process-wide Environment, which the tests replace through set_current and put
 * back at the end. One test builds that Environment by hand; the other sets real variables and
 * loads them with from_process, which covers the handling of relative values.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using common::paths::Environment;

struct PathCase {
  const char* name;
  Environment env;
  std::string data, logs, documents;
};

TEST(Paths, DesktopFoldersMapOntoXdgFolders) {
  const PathCase cases[] = {
      {"home only", {.home = "/h"}, "/h/.local/share", "/h/.local/state/Velmora", "/h/Documents"},
      {"xdg set",
       {.home = "/h", .xdg_data_home = "/d", .xdg_state_home = "/s", .xdg_documents = "/docs"},
       "/d",
       "/s/Velmora",
       "/docs"},
      {"no home", {}, "./.local/share", "./Library/Logs/Velmora", "Documents"},
  };
  // The checks in the loop are EXPECT rather than ASSERT, so a failed row still reaches the
  // restore after it.
  auto saved = common::paths::current();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::paths::set_current(c.env);
    EXPECT_EQ(common::paths::data_dir(), c.data);
    EXPECT_EQ(common::paths::log_dir(), c.logs);
    EXPECT_EQ(common::paths::documents_dir(), c.documents);
  }
  common::paths::set_current(saved);
}

TEST(Paths, RelativeXdgValuesAreIgnored) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;  // unset: nullptr
    std::string data, logs, runtime, documents;
  };
  // In the second row each relative XDG value gives way to a fallback: data, state and documents
  // go under HOME, so "data" yields /h/.local/share, while the runtime folder falls back to
  // TMPDIR, /t.
  const Row rows[] = {
      {"absolute values",
       {{"HOME", "/h"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_STATE_HOME", "/s"},
        {"XDG_RUNTIME_DIR", "/r"},
        {"XDG_DOCUMENTS_DIR", "/docs"},
        {"XDG_CONFIG_HOME", "/c"},
        {"TMPDIR", "/t"}},
       "/d",
       "/s/Velmora",
       "/r",
       "/docs"},
      {"relative values",
       {{"HOME", "/h"},
        {"XDG_DATA_HOME", "data"},
        {"XDG_STATE_HOME", "./state"},
        {"XDG_RUNTIME_DIR", "run"},
        {"XDG_DOCUMENTS_DIR", "docs"},
        {"XDG_CONFIG_HOME", "cfg"},
        {"TMPDIR", "/t"}},
       "/h/.local/share",
       "/h/.local/state/Velmora",
       "/t",
       "/h/Documents"},
  };
  const char* names[] = {
      "HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "XDG_DOCUMENTS_DIR", "XDG_CONFIG_HOME", "TMPDIR"};
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const char* n : names) {
    const char* v = std::getenv(n);
    // Copies the text, because the pointer from getenv may not survive the later setenv and
    // unsetenv calls. nullopt keeps an unset variable distinct from an empty one.
    saved.emplace_back(n, v ? std::optional<std::string>(v) : std::nullopt);
  }
  auto saved_env = common::paths::current();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the whole list first, so neither the caller's environment nor the previous row leaks
    // into this one.
    for (const char* n : names) ::unsetenv(n);
    for (const auto& [n, v] : row.env) ::setenv(n, v, 1);
    // Has to follow the setenv calls, since the lookups use the Environment captured here.
    common::paths::set_current(common::paths::from_process());
    EXPECT_EQ(common::paths::data_dir(), row.data);
    EXPECT_EQ(common::paths::log_dir(), row.logs);
    EXPECT_EQ(common::paths::runtime_dir(), row.runtime);
    EXPECT_EQ(common::paths::documents_dir(), row.documents);
  }
  // Variables that were unset at the start are removed again rather than left empty.
  for (const auto& [n, v] : saved) {
    if (v) {
      ::setenv(n.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(n.c_str());
    }
  }
  common::paths::set_current(saved_env);
}

}  // namespace
