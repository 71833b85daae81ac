#pragma once
// The commands that name and list the tools' output folders
// (tools/output_dirs/output_dirs.h):
// - `get_stems_output_dir`: the stems tool folder as a plain JSON text (a
//   path that is not UTF-8 gets replacement characters). Never fails and
//   creates nothing.
// - `list_output_dir` {toolName, dirPath?}: the entries of the tool folder
//   ("stems" or "mimik", exact) or of a folder inside it, as the envelope
//   {"success", "data", "error"}; see `list_output_dir` below.

#include <optional>
#include <string>

#include "lib/router.h"

namespace velmora::app::commands::tools {

Json get_stems_output_dir();

void register_output_dir_commands(Router& router);

}  // namespace velmora::app::commands::tools
