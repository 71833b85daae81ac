// Runs that did not finish: what a run whose process was killed leaves, and
// what the next opening of the store clears of it (and what it must keep).
#include "tools/separation_run/unfinished_run.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "log_capture.h"
#include "test_models.h"
#include "test_support/files.h"
#include "test_support/temp_dir.h"
#include "tools/separation_run/run_folders.h"

namespace {

namespace run = velmora::app::tools::separation_run;
namespace fs = std::filesystem;
using separation_run_test::entries;
using separation_run_test::read_text;
using test_support::write_file;

constexpr const char* kRunName = "20250314_0905--tessel-lite";

// Every entry below `folder`, relative, sorted; hidden names as they are.
std::vector<std::string> tree(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(fs::relative(it->path(), folder).string() + (it->is_directory() ? "/" : ""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs `steps` in a child process that dies by SIGKILL where `steps` calls
// `die`, as a run killed at that moment: no destructor runs, its entry stays,
// its lock goes with it.
void run_and_kill(const std::function<void(const std::function<void()>& die)>& steps) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    steps([] { ::kill(::getpid(), SIGKILL); });
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

struct Drive {
  explicit Drive(const fs::path& root) : roots{.masters = root / "Masters", .stems = root / "Stems"} {
    fs::create_directories(roots.masters);
    fs::create_directories(roots.stems);
  }
  run::RunRoots roots;
  fs::path song_dir() const { return roots.stems / "A" / "S"; }
  fs::path masters_dir() const { return roots.masters / "A" / "S"; }
};

TEST(UnfinishedRunTest, KilledRunsAreClearedAtTheNextOpening) {
  separation_run_test::log_file();
  struct Row {
    std::string name;
    std::function<void(const Drive&)> before;  // the drive before the run (a run folder made earlier)
    // What the run did before it died, given its run and its folders.
    std::function<void(run::UnfinishedRun&, const run::RunFolders&)> work;
    bool make_folders = true;
    bool marked = true;                    // the run folder got its marker
    common::Result<bool> indexed = false;  // the run index's answer
    bool live_twin = false;                // a live run of the same song and minute
    std::vector<std::string> stems_after, masters_after;
    bool entry_stays = false;
    std::string logged;
  };
  const std::string run_dir = std::string("A/S/") + kRunName + "/";
  auto stems = [](run::UnfinishedRun&, const run::RunFolders& f) {
    write_file(f.stems_dir / "vocals.wav", std::string("RIFF half"));
    write_file(f.stems_dir / ".dozozuva_instrumental.wav", std::string("RIFF part"));
    write_file(f.stems_dir / "instrumental.wav", std::string("RIFF whole"));
  };
  auto whole_stems = [](run::UnfinishedRun&, const run::RunFolders& f) {
    write_file(f.stems_dir / "vocals.wav", std::string("RIFF whole"));
    write_file(f.stems_dir / "instrumental.wav", std::string("RIFF whole"));
  };
  auto part_master = [](run::UnfinishedRun& r, const run::RunFolders& f) {
    write_file(f.masters_dir / r.master_part_name(), std::string("half a song"));
  };
  const std::vector<Row> rows = {
      {"stems and a master copy half-written",
       nullptr,
       [stems, part_master](run::UnfinishedRun& r, const run::RunFolders& f) {
         part_master(r, f);
         stems(r, f);
       },
       true,
       true,
       false,
       false,
       {},
       {},
       false,
       "Unfinished separation run cleared"},
      {"a whole master copy stays",
       nullptr,
       [stems](run::UnfinishedRun& r, const run::RunFolders& f) {
         write_file(f.masters_dir / "song.wav", std::string("the song"));
         stems(r, f);
       },
       true,
       true,
       false,
       false,
       {},
       {"A/", "A/S/", "A/S/song.wav"},
       false,
       "Unfinished separation run cleared"},
      {"indexed before it died: only the marker goes",
       nullptr,
       whole_stems,
       true,
       true,
       true,
       false,
       {"A/", "A/S/", run_dir, run_dir + "instrumental.wav", run_dir + "vocals.wav"},
       {},
       false,
       ""},
      {"a file of the user's keeps the folder as it is",
       nullptr,
       [stems](run::UnfinishedRun& r, const run::RunFolders& f) {
         stems(r, f);
         write_file(f.stems_dir / "notes.txt", std::string("mine"));
       },
       true,
       true,
       false,
       false,
       {"A/", "A/S/", run_dir, run_dir + ".dozozuva_instrumental.wav", run_dir + ".velmora-unfinished-ID",
        run_dir + "instrumental.wav", run_dir + "notes.txt", run_dir + "vocals.wav"},
       {},
       false,
       "Unfinished separation run kept: its folder holds files that are not the run's"},
      {"killed before the marker: its empty folder goes",
       nullptr,
       nullptr,
       true,
       false,
       false,
       false,
       {},
       {},
       false,
       ""},
      {"an empty folder a live run of the same minute may mark stays",
       nullptr,
       nullptr,
       true,
       false,
       false,
       true,
       {"A/", "A/S/", run_dir},
       {},
       false,
       ""},
      {"killed before its folders", nullptr, nullptr, false, false, false, false, {}, {}, false, ""},
      {"an earlier run's folder of the same name stays",
       [](const Drive& d) { write_file(d.song_dir() / kRunName / "vocals.wav", std::string("earlier")); },
       stems,
       true,
       true,
       false,
       false,
       {"A/", "A/S/", run_dir, run_dir + "vocals.wav"},
       {},
       false,
       "Unfinished separation run cleared"},
      {"an index that cannot be read keeps the entry",
       nullptr,
       stems,
       true,
       true,
       common::fail("disk I/O error"),
       false,
       {"A/", "A/S/", run_dir, run_dir + ".dozozuva_instrumental.wav", run_dir + ".velmora-unfinished-ID",
        run_dir + "instrumental.wav", run_dir + "vocals.wav"},
       {"A/", "A/S/"},
       true,
       "Unfinished separation run left for later: the run index cannot be read"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::TempDir dir;
    const Drive drive(dir / "drive");
    const fs::path journal = dir / "journal";
    if (row.before) row.before(drive);
    std::string id;
    run_and_kill([&](const std::function<void()>& die) {
      auto r = run::UnfinishedRun::begin(
          journal, {.masters_dir = drive.masters_dir(), .song_dir = drive.song_dir(), .run_folder = kRunName});
      if (!r) ::_exit(2);
      write_file(dir / "id", r->id());
      if (!row.make_folders) die();
      auto folders =
          run::create_run_folders(drive.roots, "A", "S", kRunName, row.marked ? r->marker_name() : std::string());
      if (!folders) ::_exit(3);
      if (row.work) row.work(*r, *folders);
      die();
    });
    id = read_text(dir / "id");
    ASSERT_EQ(entries(journal), std::vector<std::string>{id + ".run"});

    std::optional<run::UnfinishedRun> twin;
    if (row.live_twin) {
      auto live = run::UnfinishedRun::begin(
          journal, {.masters_dir = drive.masters_dir(), .song_dir = drive.song_dir(), .run_folder = kRunName});
      ASSERT_TRUE(live);
      twin.emplace(std::move(*live));
    }
    const std::size_t logged_before = separation_run_test::logged().size();
    std::vector<std::string> asked;
    run::clear_unfinished_runs(journal, {.indexed = [&](const std::string& asked_id) -> common::Result<bool> {
                                           asked.push_back(asked_id);
                                           return row.indexed;
                                         },
                                         .deadline = std::chrono::seconds(60)});
    EXPECT_EQ(asked, std::vector<std::string>{id});  // a live run is never looked up
    auto stems_after = tree(drive.roots.stems);
    for (auto& entry : stems_after) {
      if (auto at = entry.find(id); at != std::string::npos) entry.replace(at, id.size(), "ID");
    }
    EXPECT_EQ(stems_after, row.stems_after);
    EXPECT_EQ(tree(drive.roots.masters), row.masters_after);
    std::vector<std::string> journal_after = entries(journal);
    if (twin) std::erase(journal_after, twin->id() + ".run");
    EXPECT_EQ(journal_after, row.entry_stays ? std::vector<std::string>{id + ".run"} : std::vector<std::string>{});
    const std::string log = separation_run_test::logged().substr(logged_before);
    if (row.logged.empty()) {
      EXPECT_EQ(log.find("Unfinished separation run"), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(row.logged), std::string::npos) << log;
    }
    // The live twin is left alone, and is cleared by its own run.
    if (twin) {
      EXPECT_TRUE(fs::exists(journal / (twin->id() + ".run")));
      twin->abandon();
      EXPECT_EQ(entries(journal), std::vector<std::string>{});
    }
  }
}

// A run that ends well leaves its folder without marker and no entry; one
// that fails clears what it made and nothing else; an entry no run can have
// written goes with a warning.
TEST(UnfinishedRunTest, FinishedFailedAndUnreadable) {
  separation_run_test::log_file();
  test_support::TempDir dir;
  const Drive drive(dir / "drive");
  const fs::path journal = dir / "journal";
  write_file(drive.masters_dir() / "song.wav", std::string("kept"));
  const run::RunPaths paths{.masters_dir = drive.masters_dir(), .song_dir = drive.song_dir(), .run_folder = kRunName};

  auto done = run::UnfinishedRun::begin(journal, paths);
  ASSERT_TRUE(done);
  auto finished = run::create_run_folders(drive.roots, "A", "S", kRunName, done->marker_name());
  ASSERT_TRUE(finished);
  write_file(finished->stems_dir / "vocals.wav", std::string("RIFF"));
  EXPECT_EQ(entries(finished->stems_dir), (std::vector<std::string>{done->marker_name(), "vocals.wav"}));
  done->finish(finished->stems_dir);

  {
    auto failed = run::UnfinishedRun::begin(journal, paths);
    ASSERT_TRUE(failed);
    auto folders = run::create_run_folders(drive.roots, "A", "S", kRunName, failed->marker_name());
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->run_folder, std::string(kRunName) + "-2");
    write_file(folders->stems_dir / "vocals.wav", std::string("RIFF half"));
    // Goes out of scope without finish: a failed run.
  }
  write_file(journal / "0190a000-0000-7000-8000-000000000000.run", std::string("not an entry"));
  write_file(journal / "0190a000-0000-7000-8000-000000000001.part", std::string("half an entry"));
  const std::size_t logged_before = separation_run_test::logged().size();
  run::clear_unfinished_runs(journal, {.deadline = std::chrono::seconds(60)});

  EXPECT_EQ(tree(drive.roots.stems), (std::vector<std::string>{"A/", "A/S/", std::string("A/S/") + kRunName + "/",
                                                               std::string("A/S/") + kRunName + "/vocals.wav"}));
  EXPECT_EQ(tree(drive.roots.masters), (std::vector<std::string>{"A/", "A/S/", "A/S/song.wav"}));
  EXPECT_EQ(entries(journal), std::vector<std::string>{});
  const std::string log = separation_run_test::logged().substr(logged_before);
  EXPECT_NE(log.find("Unreadable unfinished-run entry removed"), std::string::npos) << log;
}

}  // namespace
