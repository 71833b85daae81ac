#pragma once
// Listing a tool folder ("stems" or "mimik", output_dirs.h) or a folder
// inside it, for `list_output_dir`.
//
//   auto entries = list_output_dir("stems", std::nullopt);
//   if (entries) for (auto& e : *entries) reply.push_back(serialize_dir_entry(e));
//
// - "Unknown tool: {}" for any other tool name (exact, case-sensitive),
//   checked first;
// - a given folder whose canonical form (links resolved as far as it exists)
//   is neither the tool folder or inside it, nor inside one of `run_roots`
//   (the "Masters" and "Stems" folders where separation runs write, which the
//   stem tool lists after a run): "Folder is outside the tool folder: {}" with
//   the path as given;
// - a folder that does not exist: an empty list;
// - a folder that cannot be opened for listing (a file, no access): "Failed
//   to read dir: {}" with the system's text;
// - folders first, by name descending (run folders end in their date and
//   time, so the newest run of a song comes first), then everything else by
//   name ascending; names compare byte by byte over their UTF-8 text, a
//   prefix first. Names starting with "." are left out. A link is listed as
//   a file with its own size (it is not followed). An entry that is gone by
//   the time its status is read (a run writing there) is left out; any other
//   status failure: "Metadata error: {}".
// Every look at a folder runs on `watchdog` within `deadline`, on the mount
// the folder reaches: when the listed folder's mount does not answer, "Drive
// path did not respond within {} s"; a root whose mount does not answer holds
// nothing that may be listed. Nothing is created or changed. Blocking file work.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "platform/disk/fs_watchdog.h"
#include "velmora/fs/store/drive_deadline.h"

namespace velmora::app::tools {

struct DirEntry {
  std::string name;      // the file name (invalid UTF-8 replaced)
  std::string path;      // the listed folder joined with the name
  bool is_dir = false;   // a folder (links are not followed)
  double size_mb = 0.0;  // bytes / 1024 / 1024 for a file; 0.0 for a folder
  bool operator==(const DirEntry&) const = default;
};

common::Result<std::vector<DirEntry>> list_output_dir(
    std::string_view tool_name, const std::optional<std::filesystem::path>& dir_path,
    const std::vector<std::filesystem::path>& run_roots = {},
    std::chrono::milliseconds deadline = velmora::fs::store::kDefaultDriveDeadline,
    platform::disk::FsWatchdog& watchdog = platform::disk::FsWatchdog::shared());

// {"name", "path", "isDir", "sizeMb"} in this order.
common::Json serialize_dir_entry(const DirEntry& entry);

}  // namespace velmora::app::tools
