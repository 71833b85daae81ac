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
// ".master-{id}.part" in the masters folder before it gets its name.
//
// Clearing a run: every folder of the song's stems folder named after the run
// ("{run folder}", "{run folder}-2", ...) that holds the run's marker loses
// the run's own files (stem files "*.wav", the conversion's hidden
// ".dozozuva…" files, then the marker) and is removed; one that holds
// anything else (a file the user put there, a folder, a link) stays as it is,
// marker included, with a warning. A folder of that name that is empty (made
// by the run just before it died, before its marker) is removed too, unless
// a live run of the same song and minute may be about to mark it. The master
// copy's part file goes; a master copy that was whole stays. Then the folders
// the run made on the way (masters and stems) are removed where they are
// empty. A run that already has its index row only loses its marker.
//
// A run that fails or is cancelled is cleared by its own object (abandon(),
// or its destructor); the runs of processes that died are cleared by
// clear_unfinished_runs() when the store is next opened.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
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
// has just made on the way to its own run folder.
std::mutex& run_folders_mutex();

class UnfinishedRun {
 public:
  // Writes the entry (the journal folder is made when missing) and takes its
  // lock. The folders of `paths` are not made here. Errors: the system's
  // text. Blocking.
  static common::Result<UnfinishedRun> begin(const std::filesystem::path& journal_dir, RunPaths paths);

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

  // The run has its index row, or ends without one being possible: the
  // marker of `run_dir` goes, then the entry.
  void finish(const std::filesystem::path& run_dir);
  // The run failed or was cancelled: clears it (see above), then the entry.
  void abandon();

  struct Entry;

 private:
  struct State;
  explicit UnfinishedRun(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

struct ClearOptions {
  // Whether the run index holds a row with this id (the run finished before
  // its process died). An error keeps the entry for a later opening.
  std::function<common::Result<bool>(const std::string& id)> indexed;
  // The watchdog and deadline for the drives' folders; a run whose folders do
  // not answer in time keeps its entry for a later opening.
  platform::disk::FsWatchdog* watchdog = nullptr;  // none: the process-wide one
  std::chrono::milliseconds deadline{3000};
};

// Clears the runs whose entries no live run holds (their processes died),
// and removes their entries. Entries that cannot be read are removed with a
// warning. Blocking.
void clear_unfinished_runs(const std::filesystem::path& journal_dir, const ClearOptions& options);

}  // namespace velmora::app::tools::separation_run
