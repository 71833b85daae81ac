// Runs that did not finish: what a run whose process was killed leaves, and
// what the next opening of the store clears of it (and what it must keep).
#include "tools/separation_run/unfinished_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <thread>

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

// A file of the run's own: named in its entry, then written.
void write_own(run::UnfinishedRun& r, const run::RunFolders& f, const std::string& name, const std::string& text) {
  if (!r.will_write(name)) ::_exit(4);
  write_file(f.stems_dir / name, text);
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

// What a run did before it was killed, given its run and its folders.
using RunWork = std::function<void(run::UnfinishedRun&, const run::RunFolders&)>;

struct KilledRun {
  bool make_folders = true;
  bool marked = true;  // the run folder got its marker
  RunWork work;
};

// A run of song "A"/"S" on `drive` that is killed (SIGKILL) after `what`: its id.
std::string kill_a_run(const test_support::TempDir& dir, const Drive& drive, const fs::path& journal,
                       const KilledRun& what) {
  run_and_kill([&](const std::function<void()>& die) {
    auto r = run::UnfinishedRun::begin(
        journal, {.masters_dir = drive.masters_dir(), .song_dir = drive.song_dir(), .run_folder = kRunName});
    if (!r) ::_exit(2);
    write_file(dir / "id", r->id());
    if (!what.make_folders) die();
    auto folders =
        run::create_run_folders(drive.roots, "A", "S", kRunName, what.marked ? r->marker_name() : std::string());
    if (!folders) ::_exit(3);
    if (what.work) what.work(*r, *folders);
    die();
  });
  return read_text(dir / "id");
}

TEST(UnfinishedRunTest, KilledRunsAreClearedAtTheNextOpening) {
  separation_run_test::log_file();
  struct Row {
    std::string name;
    std::function<void(const Drive&)> before;  // the drive before the run (a run folder made earlier)
    // What the run did before it died, given its run and its folders.
    RunWork work;
    bool make_folders = true;
    bool marked = true;                    // the run folder got its marker
    common::Result<bool> indexed = false;  // the run index's answer
    bool live_twin = false;                // a live run of the same song and minute
    std::vector<std::string> stems_after, masters_after;
    bool entry_stays = false;
    std::string logged;
    std::string torn_tail{};  // what a death in the middle of naming a file left at the entry's end
  };
  const std::string run_dir = std::string("A/S/") + kRunName + "/";
  const std::string engine_file = ".dozozuva-0123456789abcdef0123456789abcdef-.dozozuva_vocals.wav";
  // Stems half-written, and a conversion (its own file and the engine's) under way.
  auto stems = [engine_file](run::UnfinishedRun& r, const run::RunFolders& f) {
    write_own(r, f, "vocals.wav", "RIFF half");
    write_own(r, f, "instrumental.wav", "RIFF whole");
    write_file(f.stems_dir / ".dozozuva_instrumental.wav", std::string("RIFF part"));
    write_file(f.stems_dir / engine_file, std::string("RIFF part"));
  };
  auto whole_stems = [](run::UnfinishedRun& r, const run::RunFolders& f) {
    write_own(r, f, "vocals.wav", "RIFF whole");
    write_own(r, f, "instrumental.wav", "RIFF whole");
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
      {"a file of the user's keeps the folder as it is, a WAV file too",
       nullptr,
       [stems](run::UnfinishedRun& r, const run::RunFolders& f) {
         stems(r, f);
         write_file(f.stems_dir / "mytake.wav", std::string("mine"));
       },
       true,
       true,
       false,
       false,
       {"A/", "A/S/", run_dir, run_dir + engine_file, run_dir + ".dozozuva_instrumental.wav",
        run_dir + ".velmora-unfinished-ID", run_dir + "instrumental.wav", run_dir + "mytake.wav",
        run_dir + "vocals.wav"},
       {},
       false,
       "Unfinished separation run kept: its folder holds files that are not the run's"},
      {"a stem the run never named is not the run's (it died before writing it)",
       nullptr,
       [](run::UnfinishedRun& r, const run::RunFolders& f) {
         write_own(r, f, "vocals.wav", "RIFF whole");
         write_file(f.stems_dir / "drums.wav", std::string("the user's drums"));
         write_file(f.stems_dir / ".dozozuva_drums.wav", std::string("the user's hidden file"));
       },
       true,
       true,
       false,
       false,
       {"A/", "A/S/", run_dir, run_dir + ".dozozuva_drums.wav", run_dir + ".velmora-unfinished-ID",
        run_dir + "drums.wav", run_dir + "vocals.wav"},
       {},
       false,
       "Unfinished separation run kept: its folder holds files that are not the run's"},
      {"killed while naming a file: the name cut short had no file yet",
       nullptr,
       whole_stems,
       true,
       true,
       false,
       false,
       {},
       {},
       false,
       "Unfinished separation run cleared",
       "drums.w"},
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
       {"A/", "A/S/", run_dir, run_dir + engine_file, run_dir + ".dozozuva_instrumental.wav",
        run_dir + ".velmora-unfinished-ID", run_dir + "instrumental.wav", run_dir + "vocals.wav"},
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
    const std::string id =
        kill_a_run(dir, drive, journal, {.make_folders = row.make_folders, .marked = row.marked, .work = row.work});
    ASSERT_EQ(entries(journal), std::vector<std::string>{id + ".run"});
    if (!row.torn_tail.empty()) std::ofstream(journal / (id + ".run"), std::ios::app) << row.torn_tail;

    std::optional<run::UnfinishedRun> twin;
    if (row.live_twin) {
      auto live = run::UnfinishedRun::begin(
          journal, {.masters_dir = drive.masters_dir(), .song_dir = drive.song_dir(), .run_folder = kRunName});
      ASSERT_TRUE(live);
      twin.emplace(std::move(*live));
    }
    const std::size_t logged_before = separation_run_test::logged().size();
    std::vector<std::string> asked;
    run::clear_unfinished_runs(journal, {.roots = {dir / "drive"},
                                         .indexed = [&](const std::string& asked_id) -> common::Result<bool> {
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
    ASSERT_TRUE(failed->will_write("vocals.wav"));
    write_file(folders->stems_dir / "vocals.wav", std::string("RIFF half"));
    // Goes out of scope without finish: a failed run.
  }
  write_file(journal / "0190a000-0000-7000-8000-000000000000.run", std::string("not an entry"));
  write_file(journal / "0190a000-0000-7000-8000-000000000001.part", std::string("half an entry"));
  const std::size_t logged_before = separation_run_test::logged().size();
  run::clear_unfinished_runs(journal, {.roots = {dir / "drive"}, .deadline = std::chrono::seconds(60)});

  EXPECT_EQ(tree(drive.roots.stems), (std::vector<std::string>{"A/", "A/S/", std::string("A/S/") + kRunName + "/",
                                                               std::string("A/S/") + kRunName + "/vocals.wav"}));
  EXPECT_EQ(tree(drive.roots.masters), (std::vector<std::string>{"A/", "A/S/", "A/S/song.wav"}));
  EXPECT_EQ(entries(journal), std::vector<std::string>{});
  const std::string log = separation_run_test::logged().substr(logged_before);
  EXPECT_NE(log.find("Unreadable unfinished-run entry removed"), std::string::npos) << log;
}

// A run abandoned while another run holds the run folders (its drive stopped
// answering in the middle of making or clearing them) does not wait for it:
// it keeps its entry, and the next opening of the store clears it.
TEST(UnfinishedRunTest, AnAbandonedRunDoesNotWaitForAHeldRunFolderLock) {
  separation_run_test::log_file();
  test_support::TempDir dir;
  const Drive drive(dir / "drive");
  const fs::path journal = dir / "journal";
  const run::RunPaths paths{.masters_dir = drive.masters_dir(), .song_dir = drive.song_dir(), .run_folder = kRunName};
  {
    auto failed = run::UnfinishedRun::begin(journal, paths, std::chrono::milliseconds(200));
    ASSERT_TRUE(failed);
    auto folders = run::create_run_folders(drive.roots, "A", "S", kRunName, failed->marker_name());
    ASSERT_TRUE(folders);
    ASSERT_TRUE(failed->will_write("vocals.wav"));
    write_file(folders->stems_dir / "vocals.wav", std::string("RIFF half"));

    std::promise<void> held, release;
    std::thread holder([&] {
      std::lock_guard lock(run::run_folders_mutex());
      held.set_value();
      release.get_future().wait();
    });
    held.get_future().wait();
    const std::size_t logged_before = separation_run_test::logged().size();
    const auto started = std::chrono::steady_clock::now();
    failed->abandon();
    const auto waited = std::chrono::steady_clock::now() - started;
    release.set_value();
    holder.join();
    EXPECT_LT(waited, std::chrono::seconds(30)) << "the abandon waited for the other run";
    EXPECT_NE(separation_run_test::logged().substr(logged_before).find("another run holds the run folders"),
              std::string::npos);
    EXPECT_EQ(entries(journal).size(), 1u) << "the entry stays for the next opening";
    EXPECT_TRUE(fs::exists(folders->stems_dir / "vocals.wav"));
  }
  run::clear_unfinished_runs(journal, {.roots = {dir / "drive"}, .deadline = std::chrono::seconds(60)});
  EXPECT_EQ(tree(drive.roots.stems), std::vector<std::string>{});
  EXPECT_EQ(entries(journal), std::vector<std::string>{});
}

// An entry as a run writes it: each field followed by a NUL.
std::string entry_text(const std::vector<std::string>& fields) {
  std::string text;
  for (const auto& f : fields) {
    text += f;
    text.push_back('\0');
  }
  return text;
}

// Entries that no run on a registered drive can have written (made by hand,
// or of folders elsewhere) are left as they are, with what they name; of an
// entry that is a run's, only folders of the run's own shape go.
TEST(UnfinishedRunTest, EntriesOfNoRunOnADriveAreLeftAlone) {
  separation_run_test::log_file();
  test_support::TempDir dir;
  const Drive drive(dir / "drive");
  const fs::path home = dir / "home";
  const fs::path journal = dir / "journal";
  // The user's own folders and files, some named like a run's.
  for (const fs::path& folder :
       {home / "Deep/Er/Est", home / "Proj", home / "Proj-2", home / "Deep/Er" / kRunName, drive.song_dir() / "Proj",
        drive.song_dir() / "Proj-2", drive.roots.masters / "A/Other"}) {
    fs::create_directories(folder);
  }
  struct Row {
    std::string name;
    std::string id;
    fs::path masters, song;
    std::string run_folder;
    std::vector<std::string> made_masters, made_stems;
    std::string file_name{};  // the entry's file name, when not "{id}.run"
  };
  const std::string id = "01900000-0000-7000-8000-0000000000";
  const std::vector<Row> rows = {
      {"folders outside every drive",
       id + "01",
       home / "Deep/Er",
       home / "Deep/Er",
       kRunName,
       {(home / "Deep/Er/Est").string(), (home / "Deep/Er").string(), (home / "Deep").string()},
       {(home / "Deep/Er/Est").string(), (home / "Deep/Er").string(), (home / "Deep").string()}},
      {"folders named not like a run's",
       id + "02",
       drive.masters_dir(),
       drive.song_dir(),
       "Proj",
       {drive.masters_dir().string()},
       {drive.song_dir().string()}},
      {"the master part in a folder of the user's", id + "03", home, drive.song_dir(), kRunName, {}, {}},
      {"masters of another song", id + "04", drive.roots.masters / "A/Other", drive.song_dir(), kRunName, {}, {}},
      {"a song right in the stems folder",
       id + "05",
       drive.roots.masters / "A",
       drive.roots.stems / "A",
       kRunName,
       {},
       {}},
      {"a song leading out of the drive",
       id + "06",
       drive.roots.masters / "A/../../../home/Proj",
       drive.roots.stems / "A/../../../home/Proj",
       kRunName,
       {},
       {(home / "Proj").string()}},
      {"an entry under another id's name",
       id + "07",
       drive.masters_dir(),
       drive.song_dir(),
       kRunName,
       {},
       {},
       id + "70.run"},
      {"an id that is none", "Proj", drive.masters_dir(), drive.song_dir(), kRunName, {}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A part of the master copy where the entry says (the user's file of that name).
    write_file(row.masters / (".master-" + row.id + ".part"), std::string("the user's"));
    std::vector<std::string> fields = {
        "velmora unfinished run 2", row.id,         row.masters.string(),
        row.song.string(),          row.run_folder, std::to_string(row.made_masters.size())};
    fields.insert(fields.end(), row.made_masters.begin(), row.made_masters.end());
    fields.push_back(std::to_string(row.made_stems.size()));
    fields.insert(fields.end(), row.made_stems.begin(), row.made_stems.end());
    fields.push_back("end");
    fields.push_back("mine.wav");
    const fs::path entry = journal / (row.file_name.empty() ? row.id + ".run" : row.file_name);
    write_file(entry, entry_text(fields));
    const auto before = tree(dir.path());

    const std::size_t logged_before = separation_run_test::logged().size();
    run::clear_unfinished_runs(journal,
                               {.roots = {dir / "drive", dir / "elsewhere"}, .deadline = std::chrono::seconds(60)});
    EXPECT_EQ(tree(dir.path()), before);
    const std::string log = separation_run_test::logged().substr(logged_before);
    EXPECT_NE(log.find("Unfinished-run entry ignored: its folders are not those of a run on a registered drive "
                       "file=" +
                       entry.string()),
              std::string::npos)
        << log;
    fs::remove(entry);
  }

  // A run's entry that names folders beyond its own: only its own go (the
  // "Stems" folder and folders elsewhere stay).
  const run::RunRoots roots = drive.roots;
  const fs::path song = roots.stems / "B/T";
  fs::create_directories(song / kRunName);
  write_file(song / kRunName / (std::string(".velmora-unfinished-") + id + "09"), std::string());
  write_file(song / kRunName / "vocals.wav", std::string("RIFF"));
  write_file(journal / (id + "09.run"),
             entry_text({"velmora unfinished run 2", id + "09", (roots.masters / "B/T").string(), song.string(),
                         kRunName, "3", (roots.masters / "B/T").string(), (roots.masters / "B").string(),
                         (home / "Deep/Er/Est").string(), "4", song.string(), (roots.stems / "B").string(),
                         roots.stems.string(), (home / "Proj").string(), "end", "vocals.wav"}));
  fs::create_directories(roots.masters / "B/T");
  run::clear_unfinished_runs(journal, {.roots = {dir / "drive"}, .deadline = std::chrono::seconds(60)});
  EXPECT_FALSE(fs::exists(roots.stems / "B"));
  EXPECT_FALSE(fs::exists(roots.masters / "B"));
  EXPECT_TRUE(fs::is_directory(roots.stems));
  EXPECT_TRUE(fs::is_directory(home / "Deep/Er/Est"));
  EXPECT_TRUE(fs::is_directory(home / "Proj"));
  EXPECT_EQ(entries(journal), std::vector<std::string>{});
}

// Whatever lies among the entries, the clearing ends and reads no more than a
// small entry: a FIFO, a huge file, a link and a folder are skipped unread
// with a warning and left as they are; the runs beside them are cleared.
TEST(UnfinishedRunTest, EntriesThatAreNotSmallFilesAreSkippedUnread) {
  separation_run_test::log_file();
  test_support::TempDir dir;
  const Drive drive(dir / "drive");
  const fs::path journal = dir / "journal";
  const std::string id = kill_a_run(dir, drive, journal, {.work = [](run::UnfinishedRun& r, const run::RunFolders& f) {
                                      write_own(r, f, "vocals.wav", "RIFF");
                                    }});
  const std::string other = "01900000-0000-7000-8000-0000000000";
  ASSERT_EQ(::mkfifo((journal / (other + "01.run")).c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((journal / (other + "02.part")).c_str(), 0600), 0);
  { std::ofstream huge(journal / (other + "03.run")); }
  fs::resize_file(journal / (other + "03.run"), std::uintmax_t{1} << 30);  // sparse: no disk used
  write_file(journal / (other + "04.run"), std::string(run::kMaxEntryBytes + 1, '\0'));
  fs::create_symlink(journal / (id + ".run"), journal / (other + "05.run"));
  fs::create_directories(journal / (other + "06.run"));
  const auto left = std::vector<std::string>{other + "01.run", other + "02.part", other + "03.run",
                                             other + "04.run", other + "05.run",  other + "06.run"};

  // The clearing runs in a child process of its own: one that hangs is
  // killed at the deadline, and its peak memory is its own.
  const std::size_t logged_before = separation_run_test::logged().size();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    platform::disk::FsWatchdog watchdog;
    run::clear_unfinished_runs(journal,
                               {.roots = {dir / "drive"}, .watchdog = &watchdog, .deadline = std::chrono::seconds(60)});
    std::fflush(separation_run_test::log_file());
    ::_exit(0);
  }
  int status = 0;
  rusage usage{};
  pid_t ended = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       (ended = ::wait4(child, &status, WNOHANG, &usage)) == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::wait4(child, &status, 0, &usage);
    FAIL() << "the clearing did not end";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The test program's own memory and a small entry: far below the 1 GiB of the huge one.
  EXPECT_LT(usage.ru_maxrss, 256 * 1024) << "KiB";

  EXPECT_EQ(entries(journal), left);
  EXPECT_FALSE(fs::exists(drive.song_dir()));
  const std::string log = separation_run_test::logged().substr(logged_before);
  EXPECT_NE(log.find("Unfinished separation run cleared"), std::string::npos) << log;
  for (const auto& name : left) {
    EXPECT_NE(
        log.find("Unfinished-run entry skipped: it is not a small regular file file=" + (journal / name).string()),
        std::string::npos)
        << name << "\n"
        << log;
  }
}

}  // namespace
