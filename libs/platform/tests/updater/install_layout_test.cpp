#include "platform/updater/install_layout.h"

#include <gtest/gtest.h>

#include "platform/updater/package_archive.h"
#include "release_kit.h"
#include "test_support/temp_dir.h"

namespace platform::updater {
namespace {

namespace fs = std::filesystem;

fs::path installed_042(const fs::path& root) { return release_kit::make_installed(root, "0.4.2"); }

// A package: made by tar from a real folder, bytes that are no archive, or
// an archive that Python's tarfile writes from the script.
inline constexpr const char* kTarPackage = "tar";
inline constexpr const char* kGarbage = "garbage";

struct Row {
  const char* name;
  std::string package;  // kTarPackage, kGarbage or a tarfile script
  std::string error;    // empty: installs
  std::string current;
};

TEST(InstallLayout, InstallTable) {
  const Row rows[] = {
      {"a good package", kTarPackage, "", "versions/0.5.0"},
      {"links that stay inside",
       "add_file('libexec/velmora-real')\nadd('bin/velmora', tarfile.SYMTYPE, '../libexec/velmora-real')\n"
       "add('share/self', tarfile.SYMTYPE, '.')",
       "", "versions/0.5.0"},
      {"not an archive", kGarbage, std::string(kArchiveUnreadable) + ": Unrecognized archive format", "versions/0.4.2"},
      {"a ../ entry", "add_file('bin/velmora')\nadd_file('../escaped')", std::string(kUnsafeEntry) + ": ../escaped",
       "versions/0.4.2"},
      {"a ../ inside a path", "add_file('bin/velmora')\nadd_file('bin/../../escaped')",
       std::string(kUnsafeEntry) + ": bin/../../escaped", "versions/0.4.2"},
      {"an absolute path", "add_file('bin/velmora')\nadd_file('/tmp/velmora-escaped')",
       std::string(kUnsafeEntry) + ": /tmp/velmora-escaped", "versions/0.4.2"},
      {"a link to an absolute path", "add('bin/velmora', tarfile.SYMTYPE, '/bin/sh')",
       std::string(kLinkLeaves) + ": bin/velmora", "versions/0.4.2"},
      {"a link out of the folder", "add_file('bin/velmora')\nadd('lib', tarfile.SYMTYPE, '../..')",
       std::string(kLinkLeaves) + ": lib", "versions/0.4.2"},
      {"a link out through another link",
       "add_file('bin/velmora')\nadd('up', tarfile.SYMTYPE, 'here/..')\nadd('here', tarfile.SYMTYPE, '.')",
       std::string(kLinkLeaves) + ": up", "versions/0.4.2"},
      {"a hard link out of the folder",
       "add_file('bin/velmora')\nadd('bin/passwd', tarfile.LNKTYPE, '../../etc/passwd')",
       std::string(kLinkLeaves) + ": bin/passwd", "versions/0.4.2"},
      {"a device", "add_file('bin/velmora')\nadd('dev/null', tarfile.CHRTYPE)",
       std::string(kSpecialFile) + ": dev/null", "versions/0.4.2"},
      {"a named pipe", "add_file('bin/velmora')\nadd('bin/pipe', tarfile.FIFOTYPE)",
       std::string(kSpecialFile) + ": bin/pipe", "versions/0.4.2"},
      {"no program", "add_file('share/readme', b'hello', 0o644)", std::string(kNoProgram), "versions/0.4.2"},
      {"a program that is not executable", "add_file('bin/velmora', b'#!/bin/sh', 0o644)", std::string(kNoProgram),
       "versions/0.4.2"},
  };
  test_support::TempDir packages;
  std::vector<std::pair<fs::path, std::string>> scripts;
  std::vector<fs::path> package_of;
  for (const Row& row : rows) {
    const fs::path path = packages / (std::to_string(package_of.size()) + ".tar.gz");
    if (row.package == kTarPackage) {
      fs::rename(release_kit::make_package(packages.path(), "0.5.0"), path);
    } else if (row.package == kGarbage) {
      release_kit::write_file(path, std::string(4096, 'g'));
    } else {
      scripts.emplace_back(path, row.package);
    }
    package_of.push_back(path);
  }
  release_kit::python_archives(scripts);

  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    const fs::path root = installed_042(dir / "data/velmora-app");
    const auto before = release_kit::snapshot(root);

    auto installed = InstallLayout(root).install(package_of[i], "0.5.0");

    EXPECT_EQ(fs::read_symlink(root / "current").string(), row.current);
    EXPECT_FALSE(fs::exists(dir / "data/escaped") || fs::exists(dir / "escaped") || fs::exists("/tmp/velmora-escaped"));
    if (!row.error.empty()) {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().message, row.error);
      EXPECT_EQ(release_kit::snapshot(root), before);
      continue;
    }
    ASSERT_TRUE(installed) << installed.error().message;
    auto after = release_kit::snapshot(root);
    for (const auto& entry : after) {
      EXPECT_FALSE(entry.find(".partial") != std::string::npos || entry.starts_with(".current-") ||
                   entry.find(".replaced-") != std::string::npos)
          << entry;
    }
    EXPECT_TRUE(after.contains("versions/0.4.2/bin/velmora")) << "the previous version stays";
    EXPECT_EQ(fs::status(root / "current/bin/velmora").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  }
}

TEST(InstallLayout, ReinstallingAVersionReplacesItsFolder) {
  test_support::TempDir dir;
  const fs::path root = installed_042(dir / "data/velmora-app");
  release_kit::write_file(root / "versions/0.5.0/stale", "from an install that never became current");
  release_kit::write_file(root / "versions/0.5.0.partial/junk", "left by a crash");

  auto installed = InstallLayout(root).install(release_kit::make_package(dir.path(), "0.5.0"), "0.5.0");
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(fs::read_symlink(root / "current"), "versions/0.5.0");
  EXPECT_EQ(release_kit::read_file(root / "current/share/velmora/VERSION"), "0.5.0\n");
  EXPECT_FALSE(fs::exists(root / "versions/0.5.0/stale"));
  for (const auto& entry : release_kit::snapshot(root / "versions")) {
    EXPECT_FALSE(entry.find(".partial") != std::string::npos || entry.find(".replaced-") != std::string::npos) << entry;
  }
}

// Versions compare as semantic versions, not as text, against the folder that
// `current` points to; a link that names no version does not hold an install back.
TEST(InstallLayout, InstallsOnlyAVersionAboveCurrent) {
  struct Row {
    const char* name;
    std::string current;  // the link's target; empty: no link
    std::string offered;
    std::string error;  // empty: installs
    std::string current_after;
  };
  const auto not_newer = [](const std::string& offered, const std::string& installed) {
    return std::string(kNotNewerPrefix) + " " + offered + " is not newer than version " + installed +
           ", which is already installed";
  };
  const Row rows[] = {
      {"an older release", "versions/0.6.0", "0.5.0", not_newer("0.5.0", "0.6.0"), "versions/0.6.0"},
      {"the same release", "versions/0.6.0", "0.6.0", not_newer("0.6.0", "0.6.0"), "versions/0.6.0"},
      {"its pre-release", "versions/0.6.0", "0.6.0-rc.1", not_newer("0.6.0-rc.1", "0.6.0"), "versions/0.6.0"},
      {"older by number, newer as text", "versions/0.10.0", "0.9.0", not_newer("0.9.0", "0.10.0"), "versions/0.10.0"},
      {"newer by number, older as text", "versions/0.6.0", "0.10.0", "", "versions/0.10.0"},
      {"the release of a pre-release", "versions/0.6.0-rc.1", "0.6.0", "", "versions/0.6.0"},
      {"a later patch", "versions/0.6.0", "0.6.1", "", "versions/0.6.1"},
      {"no current link", "", "0.5.0", "", "versions/0.5.0"},
      {"a link that names no version", "versions/dev", "0.5.0", "", "versions/0.5.0"},
      {"an offered version that is none", "versions/0.6.0", "latest",
       "Could not install the update: version 'latest' is not a semantic version: unexpected character in major "
       "version number: 'latest'",
       "versions/0.6.0"},
      {"an offered folder that is none", "versions/0.6.0", ".0.7.0",
       "Could not install the update: invalid version folder '.0.7.0'", "versions/0.6.0"},
  };
  test_support::TempDir packages;
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    const fs::path root = dir / "data/velmora-app";
    if (!row.current.empty()) {
      const fs::path program = root / row.current / "bin/velmora";
      release_kit::write_file(program, "#!/bin/sh\necho installed\n");
      fs::permissions(program, fs::perms::owner_all);
      fs::create_directory_symlink(row.current, root / "current");
    }
    const auto before = release_kit::snapshot(dir.path());
    const fs::path package = release_kit::make_package(packages / std::to_string(index++), row.offered);

    auto installed = InstallLayout(root).install(package, row.offered);
    EXPECT_EQ(fs::read_symlink(root / "current").string(), row.current_after);
    if (row.error.empty()) {
      ASSERT_TRUE(installed) << installed.error().message;
      EXPECT_EQ(release_kit::read_file(root / "current/share/velmora/VERSION"), row.offered + "\n");
      EXPECT_EQ(InstallLayout(root).current_version(), row.offered);
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().message, row.error);
      EXPECT_EQ(release_kit::snapshot(dir.path()), before);
    }
  }
}

TEST(InstallLayout, ManagedPrograms) {
  test_support::TempDir dir;
  const fs::path root = installed_042(dir / "data/velmora-app");
  release_kit::write_file(dir / "build/bin/velmora", "#!/bin/sh\n");
  release_kit::write_file(root / "versions/0.5.0.partial/bin/velmora", "#!/bin/sh\n");
  const InstallLayout layout(root);
  struct Row {
    fs::path program;
    std::optional<std::string> version;
  };
  const Row rows[] = {
      {root / "versions/0.4.2/bin/velmora", "0.4.2"},      {root / "current/bin/velmora", "0.4.2"},
      {dir / "build/bin/velmora", std::nullopt},           {root / "versions/0.5.0.partial/bin/velmora", std::nullopt},
      {root / "versions/0.9.9/bin/velmora", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program.string());
    EXPECT_EQ(layout.managed_version(row.program), row.version);
    EXPECT_EQ(layout.require_managed(row.program).has_value(), row.version.has_value());
  }
  EXPECT_EQ(layout.require_managed(dir / "build/bin/velmora").error().message,
            "This copy of Velmora (" + (dir / "build/bin/velmora").string() + ") is not the per-user install in " +
                (root / "versions").string() + ", so it cannot update itself; update it the way it was installed");
}

}  // namespace
}  // namespace platform::updater
