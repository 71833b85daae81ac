#include "common/paths.h"

#include <gtest/gtest.h>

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
      {"no home", {}, ".", "./Library/Logs/Velmora", "Documents"},
  };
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

}  // namespace
