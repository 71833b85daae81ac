// Opening addresses and folders in the default application, with real child
// processes registered as default applications in a private set of XDG
// folders: a browser that gives up at once, one that hands the address over
// and ends well, and nothing at all for folders.

#include <sys/stat.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "main_loop_wait.h"
#include "opener.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using platform::shell::gtk::launch_default_for_uri;
using platform::shell::gtk::LaunchOutcome;

// The stream is closed before chmod runs and before anyone starts the script; Linux refuses to
// execute a file that is still open for writing.
void write(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) ::chmod(path.c_str(), 0755);
}

// The XDG folders GIO reads its default applications from, set before GIO
// first looks (it keeps what it read for the life of the process).
class Applications : public ::testing::Environment {
 public:
  void SetUp() override {
    home_ = std::make_unique<test_support::TempDir>();
    const fs::path root = home_->path();
    const fs::path apps = root / "data" / "applications";
    // Ends with status 1 straight away, which is the exit_status the outcome must carry.
    write(root / "bin" / "refusing-browser",
          "#!/bin/sh\necho 'Running as root without --no-sandbox is not supported' >&2\nexit 1\n", true);
    // Stores its first argument next to the script itself, as "handing-over-browser.seen". printf
    // '%s' adds no newline, so the test can compare the address exactly.
    write(root / "bin" / "handing-over-browser", "#!/bin/sh\nprintf '%s' \"$1\" > \"$0.seen\"\nexit 0\n", true);
    for (const auto& [name, scheme] :
         {std::pair{"refusing-browser", "refuse-test"}, {"handing-over-browser", "handover-test"}}) {
      // GIO puts the address in place of %u, and the MimeType line ties the program to its made-up
      // scheme. The file name without ".desktop" is also the Name, which the test expects back as
      // the outcome's app.
      write(apps / (std::string(name) + ".desktop"), "[Desktop Entry]\nType=Application\nName=" + std::string(name) +
                                                         "\nExec=" + (root / "bin" / name).string() +
                                                         " %u\nMimeType=x-scheme-handler/" + scheme + ";\n");
    }
    write(root / "config" / "mimeapps.list",
          "[Default Applications]\nx-scheme-handler/refuse-test=refusing-browser.desktop\n"
          "x-scheme-handler/handover-test=handing-over-browser.desktop\n");
    // An empty folder is named for the system-wide locations because leaving those variables unset
    // would make GIO fall back to the machine's own folders, where real applications could be
    // registered.
    fs::create_directories(root / "empty");
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "empty").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root / "empty").c_str(), 1);
    // With a desktop named here, GIO would also look for default lists meant for that desktop.
    unsetenv("XDG_CURRENT_DESKTOP");
    // Keeps GIO on its built-in local file access instead of a loaded VFS module.
    setenv("GIO_USE_VFS", "local", 1);
  }
  void TearDown() override { home_.reset(); }
  // Valid only between SetUp and TearDown, since it dereferences the folder they create and
  // release.
  static fs::path root() { return home_->path(); }

 private:
  // Static, so that tests can reach the folder without holding the environment object.
  static inline std::unique_ptr<test_support::TempDir> home_;
};

// The variable exists to make the call run during static initialization, before the tests start.
// GoogleTest takes ownership of the object and deletes it.
const auto* const kApplications = ::testing::AddGlobalTestEnvironment(new Applications);

// Runs the default main context until the launch's watch reports, or a minute passes.
std::optional<LaunchOutcome> outcome_of(const std::string& uri, std::expected<void, std::string>* started) {
  std::optional<LaunchOutcome> outcome;
  *started = launch_default_for_uri(uri, {.what = "address",
                                          .watch = std::chrono::seconds(60),
                                          .on_outcome = [&](const LaunchOutcome& o) { outcome = o; }});
  // An empty result with an error in started means the launch failed; an empty result without one
  // means that no outcome came in time.
  if (!*started) return std::nullopt;
  // The returned flag is not needed: after a timeout outcome is still empty, and the caller sees
  // that.
  shell_test::iterate_until([&] { return outcome.has_value(); });
  return outcome;
}

TEST(Opener, WatchesTheStartedApplication) {
  struct Row {
    const char* name;
    std::string uri;
    std::string app;
    int exit_status;
  };
  const Row rows[] = {
      {"a browser that refuses to run", "refuse-test://id.example/login?returnUrl=x", "refusing-browser", 1},
      {"a browser that hands the address over", "handover-test://id.example/login?client_id=velmora-app",
       "handing-over-browser", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::expected<void, std::string> started;
    auto outcome = outcome_of(row.uri, &started);
    // Checked before the outcome, so that a failed launch shows its own error and not a missing
    // outcome.
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(outcome) << "no outcome within a minute";
    EXPECT_EQ(outcome->app, row.app);
    EXPECT_EQ(outcome->exit_status, row.exit_status);
  }
  // The script writes this file before it exits, and its exit has been waited for above, so the
  // content is complete. It shows that the address arrived as one argument with its query intact.
  std::ifstream seen(Applications::root() / "bin" / "handing-over-browser.seen");
  std::string argument((std::istreambuf_iterator<char>(seen)), std::istreambuf_iterator<char>());
  EXPECT_EQ(argument, "handover-test://id.example/login?client_id=velmora-app");
}

TEST(Opener, SaysWhenNothingCanOpenIt) {
  test_support::TempDir folder;
  // g_filename_to_uri returns a newly allocated string that the caller must release with g_free.
  std::unique_ptr<char, decltype(&g_free)> folder_uri(g_filename_to_uri(folder.path().c_str(), nullptr, nullptr),
                                                      &g_free);
  struct Row {
    const char* name;
    std::string uri;
    const char* what;
    std::string error;
  };
  // The value of what ends up in the error text, so "address" gives "open this address" and
  // "folder" gives "open this folder".
  const Row rows[] = {
      {"an address nobody handles", "nobody-test://x", "address", "no application is registered to open this address"},
      {"a folder without a file manager", folder_uri.get(), "folder",
       "no application is registered to open this folder"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool called = false;
    auto started =
        launch_default_for_uri(row.uri, {.what = row.what, .on_outcome = [&](const LaunchOutcome&) { called = true; }});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), row.error);
    // A launch that never started reports only through its return value, not through on_outcome as
    // well.
    EXPECT_FALSE(called);
  }
}

}  // namespace
