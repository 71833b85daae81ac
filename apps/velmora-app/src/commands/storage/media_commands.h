#pragma once
// The read-only media commands: list_stems_runs (the run index, newest
// first, with each run's drive label and folder), list_directory (one folder
// for the run browser) and extract_audio_metadata (what a chosen song is).

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "lib/router.h"
#include "platform/disk/fs_watchdog.h"
#include "velmora/audio/metadata.h"
#include "velmora/fs/store/drive.h"

namespace velmora::app::commands::storage {

// One listed folder entry. Written by dir_entry_json with the keys "name",
// "path", "isDir", "sizeMb" (shortest form that reads back the same double;
// null when not finite). Shared with the separation tools' output listing.
struct DirEntry {
  std::string name;
  std::string path;
  bool is_dir = false;
  double size_mb = 0.0;
};
common::Json dir_entry_json(const DirEntry& entry);

// The folder's entries: no hidden ones, folders first, then by name byte for
// byte. A path that is not an existing folder gives none, but a FIFO, a
// device or a socket is refused: "Path '{}' is not a directory". Error
// besides: "Failed to read dir: {}" with the system's text ("Permission
// denied (os error 13)").
// Waits on the folder's file system for as long as it takes.
common::Result<std::vector<DirEntry>> list_directory(const std::string& dir_path);
// The same on `watchdog` within `deadline`; the attributes of an entry that
// is itself a mount point are read on that mount (within what is left of the
// deadline; when it does not answer, the entry is listed as unreadable).
// Errors besides: "Drive path did not respond within {} s"; the refusal of a
// FIFO, device or socket names the path as it resolves.
common::Result<std::vector<DirEntry>> list_directory(const std::string& dir_path, platform::disk::FsWatchdog& watchdog,
                                                     std::chrono::milliseconds deadline);

// The audio metadata of a file (velmora::audio::read_audio_metadata) on
// `watchdog` within `deadline`. Error besides its own: "Drive path did not
// respond within {} s".
common::Result<velmora::audio::AudioMetadata> extract_audio_metadata(const std::string& file_path,
                                                                     platform::disk::FsWatchdog& watchdog,
                                                                     std::chrono::milliseconds deadline);

// The drive's path joined with a run's relative path ("/" not doubled; an
// absolute relative path stands alone).
std::string run_folder_path(const std::filesystem::path& drive_path, const std::string& relative_path);

// The run index rows as StemsRunEntry objects. Errors: the store's text, "DB error: {}".
Reply list_stems_runs(Managed& state);

void register_media_commands(Router& router);

}  // namespace velmora::app::commands::storage
