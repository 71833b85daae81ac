#pragma once
// Where a separation run keeps its files: the run folder's name, the masters
// and stems roots on the user's drives, the two folders of the run and the
// master copy of the song.
//
//   masters folder: {masters root}/{artist}/{songName}
//   stems folder:   {stems root}/{artist}/{songName}/{run folder}
//
// "artist" and "songName" may nest with "/", but every part must be a plain
// name: nothing may lead out of the roots.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"
#include "tools/separation_run/unfinished_run.h"
#include "velmora/fs/store/drive.h"

namespace velmora::app::tools::separation_run {

inline constexpr std::string_view kTarget = "velmora_lib::commands::tools";

// True when `name` is one or more parts separated by "/", none of them empty,
// "." or "..", and no NUL anywhere (so no leading or trailing "/" either).
bool is_nested_name(std::string_view name);

// Refuses what would put folders or the master copy outside the roots:
// "Invalid artist: {}" and "Invalid song name: {}", filled with the text as sent.
common::Result<void> check_song_names(std::string_view artist, std::string_view song_name);

// Refuses a tier that tiers.h does not hold: "Unknown Tessel tier: {}",
// filled with the text as sent. The tier becomes part of the run folder's
// name, so nothing else may reach it.
common::Result<void> check_tier(std::string_view tier);

// The tier's folder word (tiers.h): "tessel-lite" for "lite", "tessel-core"
// for "core", the tier itself otherwise.
std::string tier_label(std::string_view tier);

// "%Y%m%d_%H%M--{tier label}" of the local time, e.g. "20250314_0905--tessel-core".
std::string run_folder_name(const std::tm& local_time, std::string_view tier);

struct RunRoots {
  std::filesystem::path masters;  // ends in "Masters"
  std::filesystem::path stems;    // ends in "Stems"
};

// The folder under the home folder that stands in for a missing drive:
// {documents}/Velmora ("Documents/Velmora" below the working folder without a home).
std::filesystem::path fallback_root();

// With drives: the named drive's folder (exact id), or without an id the first
// default drive's, followed by "Masters" / "Stems"; a drive that is not there
// (or no drive at all) gives `fallback` followed by the same name. Neither the
// enabled flag nor the drive's availability is looked at.
RunRoots choose_roots(const velmora::fs::store::DriveManager& drives,
                      const std::optional<std::string>& masters_drive_id,
                      const std::optional<std::string>& stems_drive_id, const std::filesystem::path& fallback);

struct RunFolders {
  std::filesystem::path masters_dir;
  std::filesystem::path stems_dir;  // the run folder
  std::string run_folder;           // its name as created (a "-2", "-3", ... suffix after a collision)
};

// The folders a run would make, without touching the disk: the masters
// folder, the song's stems folder and the run folder's wished name. Refuses
// names that would lead out of the roots (check_song_names; "Invalid run
// folder: {}" for a run folder that is not one plain name) and a part of
// "artist" or "songName" longer than a folder name may be ("Failed to create
// masters dir: File name too long", as the system would answer).
common::Result<RunPaths> run_paths(const RunRoots& roots, std::string_view artist, std::string_view song_name,
                                   std::string_view run_folder);

// Creates the masters folder, then the stems folder's parents, then the run
// folder itself exclusively: a folder of that name that already exists (a
// run of the same song and tier in the same minute) is never shared, the name
// gains "-2", "-3", ... instead. With `marker` the new run folder receives an
// empty file of that name at once (an UnfinishedRun's marker). Errors:
// "Failed to create masters dir: {}", "Failed to create stems dir: {}" (the
// system's text), and those of run_paths, which are checked before anything
// is created. Blocking.
common::Result<RunFolders> create_run_folders(const RunRoots& roots, std::string_view artist,
                                              std::string_view song_name, std::string_view run_folder,
                                              std::string_view marker = {});

// A master copy that a run made, held open so that its name can be checked
// to hold that very file still.
struct MasterCopy {
  std::filesystem::path path;
  common::UniqueFd file;
};

// The master copy: `masters_dir` / the source's file name. A regular file
// there with the source's very bytes (an earlier run's copy) is the copy:
// nothing is copied and nothing is logged. Anything else there (another
// file, a folder, a link) is never taken for the copy: the next name of
// "{stem}-2{ext}", "{stem}-3{ext}", ... up to 1000 that is free or holds the
// same bytes is used instead ("song-2.flac"). The bytes go to a temporary
// name beside it first (`part_name`, default ".master-{random}.part") and
// are moved into place only when whole, without replacing a file that
// appeared meanwhile; a failed copy leaves nothing behind and is only logged
// ("Failed to copy master file: {} — continuing with separation", "File
// exists" when every name is taken). Only a regular file is copied, through
// the descriptor that was checked: a FIFO, a device or a folder fails at
// once with "not a regular file". The copy this call made, if any. Blocking.
std::optional<MasterCopy> copy_master(const std::filesystem::path& source, const std::filesystem::path& masters_dir,
                                      std::string_view part_name = {});

// Removes the copy a run made (a song that turned out not to be audio),
// provided its name still holds that very file. Blocking.
void remove_master_copy(const MasterCopy& copy);

}  // namespace velmora::app::tools::separation_run
