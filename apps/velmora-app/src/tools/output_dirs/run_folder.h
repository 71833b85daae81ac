#pragma once
// Run folders of the split tools: one new folder per run under the stems tool
// folder, named "{source stem}_{local time %Y%m%d_%H%M%S}"
// ("song_20250314_093012" for song.mp3 split at 09:30:12 on 14 March 2025).
//
//   std::filesystem::path wished = stems_output_dir() / run_folder_name(source, std::time(nullptr));
//   auto run_dir = claim_run_folder(wished);   // wished, or wished_2, wished_3 ...
//
// Two runs of one file within the same second would share one name: the
// folder is created exclusively, and a name already taken gets "_2", "_3", ...
// so that no run ever writes into another run's folder.

#include <ctime>
#include <filesystem>
#include <string>

#include "common/result.h"

namespace velmora::app::tools {

// The final component of `source` without its last extension ("a.tar.gz" ->
// "a.tar"; a name whose only dot is its first character is kept whole; empty
// when the path does not end in a name), as UTF-8 (invalid bytes replaced).
std::string source_stem(const std::filesystem::path& source);

// "{source_stem}_{%Y%m%d_%H%M%S}" in the local time zone.
std::string run_folder_name(const std::filesystem::path& source, std::time_t when);

// Creates the parents of `wished` (mode 0777 before the umask), then `wished`
// itself as a new folder; when that name exists, "{name}_2", "{name}_3" ...
// until a new one is made. Returns the absolute path of the folder made.
// Error: "Failed to create output dir: {}" with the system's text.
common::Result<std::filesystem::path> claim_run_folder(const std::filesystem::path& wished);

}  // namespace velmora::app::tools
