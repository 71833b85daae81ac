#pragma once
// The commands that name and list the tools' output folders:
//
// - `get_stems_output_dir`: the stems tool folder (tools/output_dirs/
//   output_dirs.h) as a plain JSON text (a path that is not UTF-8 gets
//   replacement characters). Never fails and creates nothing.
// - `list_output_dir` {toolName, dirPath?}: the entries of the "stems" or
//   "mimik" tool folder or of a folder inside it, or of a folder inside the
//   "Masters" and "Stems" folders of the drives (where the stem tool lists a
//   finished run) (tools/output_dirs/output_listing.h), as the envelope {"success", "data",
//   "error"} with data a list of {"name", "path", "isDir", "sizeMb"}.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/router.h"
#include "state/app_state.h"
#include "velmora/fs/store/drive_deadline.h"

namespace velmora::app::commands::tool_commands {

Json get_stems_output_dir();

// The "Masters" and "Stems" folders of every drive, and of the folder that
// stands in while no drive is registered.
std::vector<std::filesystem::path> run_roots(const DriveManagerLock& drives);

// Blocking file work, each folder's mount within `deadline`.
Json list_output_dir(const std::string& tool_name, const std::optional<std::string>& dir_path,
                     const std::vector<std::filesystem::path>& run_roots = {},
                     std::chrono::milliseconds deadline = velmora::fs::store::kDefaultDriveDeadline);

void register_output_dir_commands(Router& router);

}  // namespace velmora::app::commands::tool_commands
