#pragma once
// A separation run that has not finished, written down so that nothing
// half-made outlives it, whatever ends the run (a failure, a cancel, a full
// disk, a killed process).
//
// Before a run makes its first folder it writes an entry into the journal
// folder (unfinished_runs_dir(), one file "{id}.run" per run) and holds a lock
// on that file (flock) for as long as it lives. Its run folder holds the empty
// marker file ".velmora-unfinished-{id}" from right after it is made until
// the run has its index row, and its master copy is written as
// ".master-{id}.part" in the masters folder before it gets its name. Every
// file the run writes into its run folder is named in the entry before it is
// created (will_write).
//
// Clearing a run: every folder of the song's stems folder named after the run
// ("{run folder}", "{run folder}-2", ...) that holds the run's marker loses
// the run's own files (the files the entry names, the conversion's hidden
// ".dozozuva_{name}" and ".dozozuva-{uuid}-.dozozuva_{name}" files of those,
// then the marker) and is removed; one that holds anything else (a file the
// user put there, even one named "*.wav", a folder, a link) stays as it is,
// marker included, with a warning. A folder of that name that is empty (made
// by the run just before it died, before its marker) is removed too, unless
// a live run of the same song and minute may be about to mark it. The master
// copy's part file goes; a master copy that was whole stays. Then the folders
// the run made on the way (masters and stems, below the drive's "Masters" and
// "Stems" folders) are removed where they are empty. A run that already has
// its index row only loses its marker. The entry goes only once this is done:
// a folder that cannot be cleared now (a drive gone read-only) keeps it for
// the next opening.
//
// A run that fails or is cancelled is cleared by its own object (abandon(),
// or its destructor); the runs of processes that died are cleared by
// clear_unfinished_runs() when the store is next opened. That one trusts no
// entry: it reads only small regular files, and acts only on an entry whose
// folders have the shape of a run's on a drive it is given.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/disk/fs_watchdog.h"

namespace velmora::app::tools::separation_run {

// Where a run's folders go.
struct RunPaths {
  std::filesystem::path masters_dir;  // {masters root}/{artist}/{songName}
  std::filesystem::path song_dir;     // {stems root}/{artist}/{songName}: the run folder's parent
  std::string run_folder;             // the wished name, before any "-2", "-3", ...
};

// "{data folder}/velmora/unfinished-runs".
std::filesystem::path unfinished_runs_dir();

// Held by a run of this process while it makes its folders and while it is
// abandoned, so that clearing one run never removes a folder that another run
// has just made on the way to its own run folder. A run whose drive stops
// answering may hold it for as long as the drive does: every wait for it is
// bounded (try_lock_for), never a plain lock.
std::timed_mutex& run_folders_mutex();

// What a run says when it could not take run_folders_mutex() in time.
inline constexpr std::string_view kRunFoldersBusyText =
    "Another separation run is held by a drive that does not answer, so this run cannot make its folders now. Try "
    "again once that drive answers again (or is disconnected).";

class UnfinishedRun {
 public:
  // Writes the entry (the journal folder is made when missing) and takes its
  // lock. The folders of `paths` are not made here. Errors: the system's
  // text. Blocking.
  // `folders_wait` bounds the wait for run_folders_mutex() when the run is
  // abandoned; a run that cannot take it in time keeps its entry, and the
  // next opening of the store clears it.
  static common::Result<UnfinishedRun> begin(const std::filesystem::path& journal_dir, RunPaths paths,
                                             std::chrono::milliseconds folders_wait = std::chrono::seconds(3));

  UnfinishedRun(UnfinishedRun&& other) noexcept;
  UnfinishedRun& operator=(UnfinishedRun&&) = delete;
  UnfinishedRun(const UnfinishedRun&) = delete;
  UnfinishedRun& operator=(const UnfinishedRun&) = delete;
  // Abandons a run that neither finished nor was abandoned.
  ~UnfinishedRun();

  // A version-7 id: also the id of the run's index row.
  const std::string& id() const;
  // ".velmora-unfinished-{id}", the marker file of the run folder.
  std::string marker_name() const;
  // ".master-{id}.part", the master copy's name while it is written.
  std::string master_part_name() const;

  // Names `file_name` in the entry as a file of the run folder, before the
  // run creates it: only files named so are ever cleared. A name already
  // named is not written again. Errors: the system's text (the file must then
  // not be created). Blocking; from one thread at a time.
  common::Result<void> will_write(std::string_view file_name);

  // The run has its index row, or ends without one being possible: the
  // marker of `run_dir` goes, then the entry (which stays, with a warning,
  // while the marker cannot be removed).
  void finish(const std::filesystem::path& run_dir);
  // The run failed or was cancelled: clears it (see above), then the entry
  // (which stays, with a warning, while what the run made cannot be cleared).
  void abandon();

  struct Entry;

 private:
  struct State;
  explicit UnfinishedRun(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct ClearOptions {
  // Where runs put their folders: each folder holds "Masters" and "Stems"
  // (the registered drives' folders, and the fallback of runs without one).
  // An entry whose folders lie elsewhere, or have another shape than a run's
  // ({root}/Masters/{artist}/{song}, {root}/Stems/{artist}/{song}/{run
  // folder}), is left as it is with a warning.
  std::vector<std::filesystem::path> roots;
  // Whether the run index holds a row with this id (the run finished before
  // its process died). An error keeps the entry for a later opening.
  std::function<common::Result<bool>(const std::string& id)> indexed;
  // The watchdog and deadline for the drives' folders; a run whose folders do
  // not answer in time keeps its entry for a later opening.
  platform::disk::FsWatchdog* watchdog = nullptr;  // none: the process-wide one
  std::chrono::milliseconds deadline{3000};
};

// The largest entry that is read: far beyond what a run writes.
inline constexpr std::size_t kMaxEntryBytes = std::size_t{1} << 20;

// Clears the runs whose entries no live run holds (their processes died),
// and removes their entries. An entry file that is not a regular file of at
// most kMaxEntryBytes (a FIFO, a link, a huge file) is left as it is with a
// warning, unread; one that cannot be decoded is removed with a warning.
// Blocking.
void clear_unfinished_runs(const std::filesystem::path& journal_dir, const ClearOptions& options);

}  // namespace velmora::app::tools::separation_run
