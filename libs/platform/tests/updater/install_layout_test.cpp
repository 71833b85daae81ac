/*
 * Exercises the versioned install folder end to end, on real files in temporary folders. A test
 * lays out a root with version folders and a relative `current` link, runs an install or the shell
 * script on it, then compares the link, a listing or snapshot of the tree, and what the linked
 * program prints. Two tests stop the work with SIGKILL at chosen points and check that `current`
 * still runs, that the clean-up restores order and that a following install behaves as expected.
 * The helpers listing() and run_current() turn a tree into values that can be compared with the
 * expected tables.
 */
#include "platform/updater/install_layout.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "platform/updater/package_archive.h"
#include "release_kit.h"
#include "test_support/files.h"
#include "test_support/process.h"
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
  // The text of the `current` link expected afterwards, relative to the root; a refused package
  // leaves it at versions/0.4.2.
  std::string current;
};

// Works in two passes: the first builds one package file per row, the second gives each row a
// fresh 0.4.2 install and offers it 0.5.0. A row that expects an error must leave the tree exactly
// as it was.
TEST(InstallLayout, InstallTable) {
  // Each entry error is a constant plus the offending entry's name. The link through another link
  // needs real resolution: `up` points to `here/..`, which by text alone is the package folder,
  // but `here` points to `.`, so the following `..` climbs out of it. `up` also comes before
  // `here` in the archive, so `here` has not been read yet when `up` is met.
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
  // Output path and tarfile script for each row that is neither of the two constants;
  // python_archives() writes them all in one call after the loop.
  std::vector<std::pair<fs::path, std::string>> scripts;
  // Runs parallel to `rows`, so package_of[i] belongs to rows[i]. Its size before the push is the
  // row's index and gives the file its name: 0.tar.gz, 1.tar.gz and so on.
  std::vector<fs::path> package_of;
  for (const Row& row : rows) {
    const fs::path path = packages / (std::to_string(package_of.size()) + ".tar.gz");
    if (row.package == kTarPackage) {
      fs::rename(release_kit::make_package(packages.path(), "0.5.0"), path);
    } else if (row.package == kGarbage) {
      test_support::write_file(path, std::string(4096, 'g'));
    } else {
      scripts.emplace_back(path, row.package);
    }
    package_of.push_back(path);
  }
  // Has to come before the install loop, because until then the scripted rows have a path but no
  // file.
  release_kit::python_archives(scripts);

  for (size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    // The root sits two levels down in the temporary folder, so an entry that climbs out of it
    // lands where the checks below can see it.
    const fs::path root = installed_042(dir / "data/velmora-app");
    const auto before = release_kit::snapshot(root);

    auto installed = InstallLayout(root).install(package_of[i], "0.5.0");

    // Checked for both outcomes. read_symlink gives the stored text of the link, so this also
    // proves that the link is relative and names the folder directly.
    EXPECT_EQ(fs::read_symlink(root / "current").string(), row.current);
    // The snapshot covers only the root, so the places outside it that an escaping entry could
    // reach are looked at separately.
    EXPECT_FALSE(fs::exists(dir / "data/escaped") || fs::exists(dir / "escaped") || fs::exists("/tmp/velmora-escaped"));
    if (!row.error.empty()) {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().message, row.error);
      // Equal snapshots mean that a refusal leaves no half-unpacked folder and no temporary link
      // behind.
      EXPECT_EQ(release_kit::snapshot(root), before);
      continue;
    }
    ASSERT_TRUE(installed) << installed.error().message;
    auto after = release_kit::snapshot(root);
    // Temporary links sit at the top of the root, so `.current-` is matched at the start of an
    // entry; the other two marks belong to folders below versions/ and are searched for anywhere
    // in the path.
    for (const auto& entry : after) {
      EXPECT_FALSE(entry.find(".partial") != std::string::npos || entry.starts_with(".current-") ||
                   entry.find(".replaced-") != std::string::npos)
          << entry;
    }
    EXPECT_TRUE(after.contains("versions/0.4.2/bin/velmora")) << "the previous version stays";
    // status() follows links, so this holds both for a plain program and for the row where
    // bin/velmora is itself a link into libexec.
    EXPECT_EQ(fs::status(root / "current/bin/velmora").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  }
}

// The top entries of an install: "current -> versions/0.4.2", "versions/0.5.0",
// ".current-* -> versions/0.5.0~2", "versions/.unpacking-0.5.0-*" (the
// process-unique end of a temporary name shown as "*").
std::set<std::string> listing(const fs::path& root) {
  // Only the two trailing numbers are hidden: `.unpacking-0.5.0-812-0` becomes
  // `.unpacking-0.5.0-*` and `.current-812-0` becomes `.current-*`. Other names, such as
  // `.replaced-0.4.1-77-0` or `0.5.0~2`, stay whole, so an unexpected leftover shows up in a
  // failed comparison.
  static const std::regex unique_end("^(\\.unpacking-.*|\\.current)-[0-9]+-[0-9]+$");
  std::set<std::string> out;
  // Looks one level deep in each folder. Both must exist, since directory_iterator throws on a
  // missing one.
  for (const fs::path& folder : {root, root / "versions"}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = std::regex_replace(entry.path().filename().string(), unique_end, "$1-*");
      // The versions folder is represented by its own entries, so it gets no line of its own.
      if (name == "versions" && folder == root) continue;
      const std::string shown = (folder == root ? "" : "versions/") + name;
      out.insert(entry.is_symlink() ? shown + " -> " + fs::read_symlink(entry.path()).string() : shown);
    }
  }
  return out;
}

// What current/bin/velmora prints, or why it could not run.
std::string run_current(const fs::path& root) {
  // A failure is returned as text, so it can equal none of the expected outputs and the failed
  // check shows the reason.
  auto r = test_support::run({(root / "current/bin/velmora").string()});
  return r.exit_code == 0 ? r.out : "exit " + std::to_string(r.exit_code) + ": " + r.err;
}

// The output tells which copy ran: the installed 0.4.2 prints kOld, the packaged 0.5.0 prints
// kNew, and the stale 0.5.0 folder planted below prints `stale`, which matches neither.
constexpr const char* kOld = "0.4.2\n";
constexpr const char* kNew = "{\"report\":\"restarted\",\"data\":\"0.5.0\"}\n";

// The install of 0.5.0 runs in a child process that kills itself with SIGKILL
// at one step; then the next start cleans up, and the next install runs whole.
TEST(InstallLayout, AKillAtAnyStepLeavesCurrentWhole) {
  struct Row {
    const char* name;
    std::optional<InstallStep> kill_at;  // none: the install ends by itself
    // Compared with listing(), so temporary names appear with `*` in place of their numbers.
    std::set<std::string> after_kill;
    std::string runs;  // what current/bin/velmora prints after the kill
    std::set<std::string> after_start;
    std::string next_install;  // the error of installing 0.5.0 once more; empty: it installs
  };
  // The state after clean-up when the kill came before the new copy had its final folder. The
  // stale versions/0.5.0 remains, because clean-up drops it only once `current` points to another
  // copy of the same version.
  const std::set<std::string> before = {"current -> versions/0.4.2", "versions/0.4.2", "versions/0.5.0"};
  const std::string not_newer = std::string(kNotNewerPrefix) +
                                " 0.5.0 is not newer than version 0.5.0, which is "
                                "already installed";
  // versions/0.5.0 is already taken, so the new copy goes to versions/0.5.0~2. Up to Linked,
  // `current` still names 0.4.2 and the old program runs; from Switched on the new one does. A
  // kill at Switched leaves both copies of 0.5.0, and the next start removes the one `current`
  // does not use. The planted leftovers appear in no row, not even the first, so the install must
  // clear them before it reports Unpacking.
  const Row rows[] = {
      {"while unpacking",
       InstallStep::Unpacking,
       {"current -> versions/0.4.2", "versions/0.4.2", "versions/0.5.0", "versions/.unpacking-0.5.0-*"},
       kOld,
       before,
       ""},
      {"unpacked",
       InstallStep::Unpacked,
       {"current -> versions/0.4.2", "versions/0.4.2", "versions/0.5.0", "versions/.unpacking-0.5.0-*"},
       kOld,
       before,
       ""},
      {"in its folder",
       InstallStep::InPlace,
       {"current -> versions/0.4.2", "versions/0.4.2", "versions/0.5.0", "versions/0.5.0~2"},
       kOld,
       {"current -> versions/0.4.2", "versions/0.4.2", "versions/0.5.0", "versions/0.5.0~2"},
       ""},
      {"new link made",
       InstallStep::Linked,
       {"current -> versions/0.4.2", ".current-* -> versions/0.5.0~2", "versions/0.4.2", "versions/0.5.0",
        "versions/0.5.0~2"},
       kOld,
       {"current -> versions/0.4.2", "versions/0.4.2", "versions/0.5.0", "versions/0.5.0~2"},
       ""},
      {"switched",
       InstallStep::Switched,
       {"current -> versions/0.5.0~2", "versions/0.4.2", "versions/0.5.0", "versions/0.5.0~2"},
       kNew,
       {"current -> versions/0.5.0~2", "versions/0.4.2", "versions/0.5.0~2"},
       not_newer},
      {"not killed",
       std::nullopt,
       {"current -> versions/0.5.0~2", "versions/0.4.2", "versions/0.5.0~2"},
       kNew,
       {"current -> versions/0.5.0~2", "versions/0.4.2", "versions/0.5.0~2"},
       not_newer},
  };
  // One package serves all the rows, and twice within each, so installing must not consume the
  // file.
  test_support::TempDir packages;
  const fs::path package = release_kit::make_package(packages.path(), "0.5.0");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    const fs::path root = installed_042(dir / "data/velmora-app");
    // An install of 0.5.0 that never became current, and what earlier releases' installs left.
    test_support::write_file(root / "versions/0.5.0/bin/velmora", "#!/bin/sh\necho stale\n");
    test_support::write_file(root / "versions/.replaced-0.4.1-77-0/bin/velmora", "#!/bin/sh\n");
    test_support::write_file(root / "versions/0.3.0.partial/bin/velmora", "#!/bin/sh\n");
    // Has the same shape as a link made by the install and would also be listed as `.current-*`,
    // but its target differs from versions/0.5.0~2, so the listing can tell them apart.
    fs::create_symlink("versions/0.3.0.partial", root / ".current-77-0");

    // Forking is safe only while this process has one thread.
    ASSERT_EQ(test_support::thread_count(), 1u);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must end inside this block, by the signal or by _exit. If it returned, it would go
    // on with the test loop and its TempDir destructors would delete folders the parent still
    // needs.
    if (child == 0) {
      // SIGKILL cannot be caught, so no destructor or clean-up code runs after the step. Comparing
      // a step with an empty optional is false, so the row without a kill runs to its end.
      auto installed = InstallLayout(root).install(package, "0.5.0", {.on_step = [&row](InstallStep step) {
                                                     if (step == row.kill_at) ::raise(SIGKILL);
                                                   }});
      ::_exit(installed ? 0 : 1);
    }
    int status = 0;
    // Polling with WNOHANG lets the parent enforce a limit; a blocking waitpid would hang the
    // whole test run if the install got stuck. FAIL() returns from the test, so the child is
    // killed and reaped first.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the install did not end within a minute";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (row.kill_at) {
      // Also proves that the step was reached: an install that never reported it would exit
      // normally and fail here.
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(listing(root), row.after_kill);
    EXPECT_EQ(run_current(root), row.runs);

    // Stands for the next start. What runs must be the same before and after it, so clean-up may
    // not touch the folder `current` points to.
    InstallLayout(root).clean_leftovers();
    EXPECT_EQ(listing(root), row.after_start);
    EXPECT_EQ(run_current(root), row.runs);

    auto again = InstallLayout(root).install(package, "0.5.0");
    if (row.next_install.empty()) {
      ASSERT_TRUE(again) << again.error().message;
      EXPECT_EQ(run_current(root), kNew);
      // Only the new copy of 0.5.0 stays beside the earlier version.
      const auto after = listing(root);
      // The three entries are the `current` link, versions/0.4.2 and one folder for 0.5.0. The
      // folder's name is left open, since it depends on which names the kill left occupied.
      EXPECT_EQ(after.size(), 3u) << ::testing::PrintToString(after);
      EXPECT_TRUE(after.contains("versions/0.4.2"));
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message, row.next_install);
      // A refused install must leave the cleaned-up tree as it found it.
      EXPECT_EQ(listing(root), row.after_start);
    }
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
  // Numbers compare as numbers: 0.10.0 is above 0.9.0 although its text sorts lower. A `~3` after
  // the version only marks a later folder, so versions/0.6.0~3 still counts as 0.6.0 and refuses
  // 0.6.0, while 0.6.1 passes. A pre-release ranks below its release, so 0.6.0 follows 0.6.0-rc.1
  // but not the reverse. The last two rows fail on the offered string itself, before any
  // comparison.
  const Row rows[] = {
      {"an older release", "versions/0.6.0", "0.5.0", not_newer("0.5.0", "0.6.0"), "versions/0.6.0"},
      {"the same release", "versions/0.6.0", "0.6.0", not_newer("0.6.0", "0.6.0"), "versions/0.6.0"},
      {"the same release in a later folder", "versions/0.6.0~3", "0.6.0", not_newer("0.6.0", "0.6.0"),
       "versions/0.6.0~3"},
      {"its pre-release", "versions/0.6.0", "0.6.0-rc.1", not_newer("0.6.0-rc.1", "0.6.0"), "versions/0.6.0"},
      {"older by number, newer as text", "versions/0.10.0", "0.9.0", not_newer("0.9.0", "0.10.0"), "versions/0.10.0"},
      {"newer by number, older as text", "versions/0.6.0", "0.10.0", "", "versions/0.10.0"},
      {"the release of a pre-release", "versions/0.6.0-rc.1", "0.6.0", "", "versions/0.6.0"},
      {"a later patch", "versions/0.6.0~2", "0.6.1", "", "versions/0.6.1"},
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
  // Gives each package its own folder, because several rows offer the same version.
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    const fs::path root = dir / "data/velmora-app";
    // With no link in the row, not even the root folder exists, so the install has to create the
    // whole layout.
    if (!row.current.empty()) {
      const fs::path program = root / row.current / "bin/velmora";
      test_support::write_file(program, "#!/bin/sh\necho installed\n");
      fs::permissions(program, fs::perms::owner_all);
      // The target is stored as given, relative to the root, just as the install writes it.
      fs::create_directory_symlink(row.current, root / "current");
    }
    // Taken from the temporary folder rather than the root, so that files written beside the root
    // count as changes too. The package is built elsewhere and does not disturb the comparison.
    const auto before = release_kit::snapshot(dir.path());
    const fs::path package = release_kit::make_package(packages / std::to_string(index++), row.offered);

    auto installed = InstallLayout(root).install(package, row.offered);
    EXPECT_EQ(fs::read_symlink(root / "current").string(), row.current_after);
    if (row.error.empty()) {
      ASSERT_TRUE(installed) << installed.error().message;
      // Reading through `current` shows that the link leads to the contents of the offered package
      // and not merely to a folder with the right name.
      EXPECT_EQ(test_support::read_file(root / "current/share/velmora/VERSION"), row.offered + "\n");
      EXPECT_EQ(InstallLayout(root).current_version(), row.offered);
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().message, row.error);
      EXPECT_EQ(release_kit::snapshot(dir.path()), before);
    }
  }
}

// The developer's install script, installing once more the version `current`
// already points to, killed before each command it runs while it holds the
// layout's lock (a DEBUG trap that bash reads from BASH_ENV counts them).
// After every kill current/bin/velmora and the launcher run; the next start
// (the updater's clean-up) leaves only the version's one folder, and so does
// the next run of the script, which runs once for each state a kill left.
TEST(InstallUserScript, AKillBeforeAnyCommandLeavesCurrentWhole) {
  test_support::TempDir builds;
  // All builds carry version 0.5.0; only the last argument, which the program prints, tells which
  // build is running.
  const fs::path second = release_kit::fake_build(builds / "second", "0.5.0", "second");
  const fs::path third = release_kit::fake_build(builds / "third", "0.5.0", "third");
  // `set -T` carries the trap into functions and subshells, and `$$` stays the main shell's id
  // there, so the kill hits the script itself. The count is checked before the `case`, so flock is
  // not counted and the first command after it is step 1. The closing `exec 9>&-` is still
  // counted, and only then does counting stop.
  test_support::write_file(builds / "kill-at-step",
                           "set -T\n"
                           "velmora_test_steps=0\n"
                           "velmora_test_locked=0\n"
                           "trap 'if [ \"$velmora_test_locked\" = 1 ]; then\n"
                           "  velmora_test_steps=$((velmora_test_steps + 1))\n"
                           "  if [ \"$velmora_test_steps\" -eq \"$VELMORA_TEST_KILL_AT\" ]; then kill -KILL $$; fi\n"
                           "fi\n"
                           "case \"$BASH_COMMAND\" in flock*) velmora_test_locked=1 ;; \"exec 9>&-\") "
                           "velmora_test_locked=0 ;; esac' DEBUG\n");
  const std::string script = (test_support::source_dir() / "scripts/install-user.sh").string();
  auto said = [](const std::string& who) { return "{\"report\":\"restarted\",\"data\":\"" + who + "\"}\n"; };

  std::set<std::string> seen_runs;              // what current/bin/velmora said after the kills
  std::set<std::set<std::string>> seen_states;  // what the kills left
  int step = 1;
  // Has no condition of its own: each round kills one command later, until the step number exceeds
  // the commands run under the lock and the script finishes with exit code 0. With 30 such
  // commands, round 31 would be the last.
  for (;; ++step) {
    SCOPED_TRACE("killed before command " + std::to_string(step) + " under the lock");
    test_support::TempDir dir;
    // Matches the XDG_DATA_HOME and HOME passed below, so the script finds this tree and this
    // launcher instead of the user's own.
    const fs::path root = dir / "data/velmora-app";
    const fs::path launcher = dir / "home/.local/bin/velmora";
    // As the script left an earlier build of 0.5.0, with what an earlier
    // release of the script left when it was killed.
    release_kit::fake_build(root / "versions/0.5.0", "0.5.0", "first");
    fs::remove(root / "versions/0.5.0/CMakeCache.txt");
    fs::create_directory_symlink("versions/0.5.0", root / "current");
    fs::create_directories(launcher.parent_path());
    // The launcher goes through `current`, so switching that one link changes what it starts, and
    // the launcher needs no update of its own.
    fs::create_symlink(root / "current/bin/velmora", launcher);
    test_support::write_file(root / "versions/.replaced-0.5.0-77/bin/velmora", "#!/bin/sh\n");
    test_support::write_file(root / "versions/0.5.0.partial/bin/velmora", "#!/bin/sh\n");
    const std::vector<std::string> env{"HOME=" + (dir / "home").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                                       "XDG_CONFIG_HOME=" + (dir / "config").string()};

    // Only this copy of the environment carries the trap; the later run of the script must go
    // through without it.
    std::vector<std::string> killed_env = env;
    killed_env.push_back("BASH_ENV=" + (builds / "kill-at-step").string());
    killed_env.push_back("VELMORA_TEST_KILL_AT=" + std::to_string(step));
    auto killed = test_support::run({script, second.string()}, {.env = killed_env});
    const std::string runs = run_current(root);
    // Either build is acceptable, but a mixture or a failed start is not: run_current() would
    // return other text.
    EXPECT_TRUE(runs == said("first") || runs == said("second")) << runs;
    EXPECT_EQ(test_support::run({launcher.string()}).out, runs);
    if (killed.exit_code == 0) {
      EXPECT_EQ(runs, said("second"));
      // versions/0.5.0 was in use, so the finished script has put the new build in
      // versions/0.5.0~2 and removed the old folder along with the planted leftovers.
      EXPECT_EQ(listing(root), (std::set<std::string>{"current -> versions/0.5.0~2", "versions/0.5.0~2"}));
      break;
    }
    // The kill is the only accepted failure; a script that stops with an error of its own ends the
    // test here, which also keeps the loop from running on.
    ASSERT_EQ(killed.exit_code, -1) << killed.err;
    seen_runs.insert(runs);
    const auto left = listing(root);
    // A copy of what the kill left, for the next run of the script.
    const bool new_state = seen_states.insert(left).second;
    const fs::path copy = dir / "next/data/velmora-app";
    if (new_state) {
      fs::create_directories(copy.parent_path());
      // copy_symlinks keeps `current` a link; otherwise its target would be copied as a real
      // folder. The link is relative, so in the copy it points into the copy. The copying comes
      // before the clean-up below, so the script meets the untouched leftovers.
      fs::copy(root, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
      ASSERT_EQ(listing(copy), left);
    }

    // The next start.
    InstallLayout(root).clean_leftovers();
    // Which folder it is depends on whether the kill fell before or after the switch; either way
    // it must be the only one left.
    const std::string folder = fs::read_symlink(root / "current").filename().string();
    EXPECT_TRUE(folder == "0.5.0" || folder == "0.5.0~2") << folder;
    EXPECT_EQ(listing(root), (std::set<std::string>{"current -> versions/" + folder, "versions/" + folder}));
    EXPECT_EQ(run_current(root), runs);

    // The next run of the script, once for each state a kill left.
    if (!new_state) continue;
    auto next = test_support::run({script, third.string()}, {.env = {"HOME=" + (dir / "next/home").string(),
                                                                     "XDG_DATA_HOME=" + (dir / "next/data").string(),
                                                                     "XDG_CONFIG_HOME=" + (dir / "config").string()}});
    ASSERT_EQ(next.exit_code, 0) << next.err;
    EXPECT_EQ(run_current(copy), said("third"));
    // The number after `~` is not fixed, because it depends on the folders the kill left in the
    // way.
    const std::string next_folder = fs::read_symlink(copy / "current").filename().string();
    EXPECT_TRUE(next_folder == "0.5.0" || next_folder.starts_with("0.5.0~")) << next_folder;
    EXPECT_EQ(listing(copy), (std::set<std::string>{"current -> versions/" + next_folder, "versions/" + next_folder}));
  }
  // The trap counted the commands under the lock, and kills fell on both sides of the switch.
  EXPECT_GT(step, 20);
  EXPECT_EQ(seen_runs, (std::set<std::string>{said("first"), said("second")}));
  // Guards the test itself: if the kills kept leaving the same tree, the recovery runs above would
  // have covered too little.
  EXPECT_GE(seen_states.size(), 5u);
}

// A program counts as managed only if it lies in a version folder of this root that exists and has
// a valid name.
TEST(InstallLayout, ManagedPrograms) {
  test_support::TempDir dir;
  const fs::path root = installed_042(dir / "data/velmora-app");
  test_support::write_file(dir / "build/bin/velmora", "#!/bin/sh\n");
  // These folders really exist, so a refusal below is due to the name. versions/0.9.9 is the
  // opposite case: a valid name with no folder behind it.
  for (const char* folder : {"0.5.0.partial", "0.5.0~2", "0.5.0~x", ".unpacking-0.5.0-1-0"}) {
    test_support::write_file(root / "versions" / folder / "bin/velmora", "#!/bin/sh\n");
  }
  const InstallLayout layout(root);
  struct Row {
    fs::path program;
    std::optional<std::string> version;
  };
  // `current` is resolved to the folder it points to, hence 0.4.2. The suffix `~2` is dropped to
  // give 0.5.0, while `~x` is no number and makes the name invalid.
  const Row rows[] = {
      {root / "versions/0.4.2/bin/velmora", "0.4.2"},
      {root / "current/bin/velmora", "0.4.2"},
      {dir / "build/bin/velmora", std::nullopt},
      {root / "versions/0.5.0.partial/bin/velmora", std::nullopt},
      {root / "versions/0.9.9/bin/velmora", std::nullopt},
      {root / "versions/0.5.0~2/bin/velmora", "0.5.0"},
      {root / "versions/0.5.0~x/bin/velmora", std::nullopt},
      {root / "versions/.unpacking-0.5.0-1-0/bin/velmora", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program.string());
    EXPECT_EQ(layout.managed_version(row.program), row.version);
    // The two methods must agree: require_managed() succeeds exactly where managed_version() finds
    // a version.
    EXPECT_EQ(layout.require_managed(row.program).has_value(), row.version.has_value());
  }
  EXPECT_EQ(layout.require_managed(dir / "build/bin/velmora").error().message,
            "This copy of Velmora (" + (dir / "build/bin/velmora").string() + ") is not the per-user install in " +
                (root / "versions").string() + ", so it cannot update itself; update it the way it was installed");
}

}  // namespace
}  // namespace platform::updater
