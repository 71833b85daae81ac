// scripts/install-desktop-entry.sh with the real openers: the entry it
// installs must start the program with the address as its one argument under
// xdg-open outside a known desktop (its generic mode, which takes the Exec
// line's first word as it stands) and under GLib's `gio open`, also when the
// program's path holds a space. A stand-in program records its arguments.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/files.h"
#include "test_support/process.h"
#include "test_support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The arguments the stand-in program recorded (NUL-terminated each), once it
// has run; empty when it has not run within the deadline.
std::optional<std::vector<std::string>> recorded_argv(const fs::path& record, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!fs::exists(record) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
  if (!fs::exists(record)) return std::nullopt;
  std::vector<std::string> argv;
  std::string text = test_support::read_file(record);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t nul = text.find('\0', at);
    argv.push_back(text.substr(at, nul - at));
    at = nul == std::string::npos ? text.size() : nul + 1;
  }
  return argv;
}

struct Opener {
  const char* name;
  std::vector<std::string> command;  // the address is appended
  const char* program_folder;        // below the temporary folder
};

TEST(DesktopEntry, EveryOpenerStartsTheProgramWithTheAddress) {
  for (const char* tool : {"xdg-open", "xdg-mime", "gio", "update-desktop-database"}) {
    ASSERT_TRUE(test_support::have_program(tool))
        << tool << " is missing (packages xdg-utils, libglib2.0-bin, desktop-file-utils)";
  }
  // Characters a shell or an Exec line would take for its own.
  const std::string address = "velmora://auth/callback?code=5f3a&state=x'y;$(touch pwned) \"z\"";
  const Opener openers[] = {
      {"xdg-open, generic mode", {"xdg-open"}, "build/bin"},
      {"xdg-open, generic mode, a space in the program's path", {"xdg-open"}, "my builds/velmora tree/bin"},
      {"gio open (GLib), a space in the program's path", {"gio", "open"}, "my builds/velmora tree/bin"},
  };
  for (const Opener& opener : openers) {
    SCOPED_TRACE(opener.name);
    test_support::TempDir dir;
    const fs::path program = dir / opener.program_folder / "velmora";
    const fs::path record = dir / "argv";
    fs::create_directories(program.parent_path());
    {
      std::ofstream script(program);
      script << "#!/bin/sh\n"
                "for a in \"$@\"; do printf '%s\\0' \"$a\"; done >\"$VELMORA_ARGV_RECORD.part\"\n"
                "mv \"$VELMORA_ARGV_RECORD.part\" \"$VELMORA_ARGV_RECORD\"\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    // No known desktop, a home of its own, a display name (xdg-open looks for
    // a handler only with one) that no server answers, no session bus, and a
    // browser fallback that fails.
    const std::vector<std::string> session = {"env",
                                              "-u",
                                              "XDG_CURRENT_DESKTOP",
                                              "-u",
                                              "XDG_SESSION_DESKTOP",
                                              "-u",
                                              "DESKTOP_SESSION",
                                              "-u",
                                              "KDE_FULL_SESSION",
                                              "-u",
                                              "GNOME_DESKTOP_SESSION_ID",
                                              "-u",
                                              "MATE_DESKTOP_SESSION_ID",
                                              "-u",
                                              "WAYLAND_DISPLAY",
                                              "HOME=" + (dir / "home").string(),
                                              "XDG_DATA_HOME=" + (dir / "home/data").string(),
                                              "XDG_CONFIG_HOME=" + (dir / "home/config").string(),
                                              "XDG_DATA_DIRS=/usr/share",
                                              "DISPLAY=:999999",
                                              "DBUS_SESSION_BUS_ADDRESS=disabled:",
                                              "BROWSER=false",
                                              "VELMORA_ARGV_RECORD=" + record.string()};

    std::vector<std::string> install = session;
    install.insert(install.end(), {"bash", (test_support::source_dir() / "scripts/install-desktop-entry.sh").string(),
                                   program.string()});
    auto installed = test_support::run(install, {.working_dir = dir.path(), .timeout_seconds = 120});
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    const std::string entry = test_support::read_file(dir / "home/data/applications/velmora.desktop");
    EXPECT_NE(entry.find("\nExec=" + (dir / "home/.local/bin/velmora").string() + " %u\n"), std::string::npos) << entry;
    EXPECT_EQ(fs::read_symlink(dir / "home/.local/bin/velmora"), program);

    std::vector<std::string> open = session;
    open.insert(open.end(), opener.command.begin(), opener.command.end());
    open.push_back(address);
    auto opened = test_support::run(open, {.working_dir = dir.path(), .timeout_seconds = 120});
    EXPECT_EQ(opened.exit_code, 0) << opened.out << opened.err;
    auto argv = recorded_argv(record, 60s);
    ASSERT_TRUE(argv.has_value()) << "the program never ran: " << opened.err;
    EXPECT_EQ(*argv, std::vector<std::string>{address});
    EXPECT_FALSE(fs::exists(dir / "pwned"));
  }
}

TEST(DesktopEntry, LeavesAFileThatIsNotALinkAlone) {
  test_support::TempDir dir;
  const fs::path program = dir / "bin/velmora";
  fs::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\n";
  fs::permissions(program, fs::perms::owner_all);
  fs::create_directories(dir / "home/.local/bin");
  std::ofstream(dir / "home/.local/bin/velmora") << "#!/bin/sh\necho the user's own\n";
  auto r =
      test_support::run({"env", "HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "home/data").string(),
                         "XDG_CONFIG_HOME=" + (dir / "home/config").string(), "bash",
                         (test_support::source_dir() / "scripts/install-desktop-entry.sh").string(), program.string()},
                        {.timeout_seconds = 60});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("is not a link; move it away first"), std::string::npos) << r.err;
  EXPECT_EQ(test_support::read_file(dir / "home/.local/bin/velmora"), "#!/bin/sh\necho the user's own\n");
  EXPECT_FALSE(fs::exists(dir / "home/data/applications/velmora.desktop"));
}

}  // namespace
