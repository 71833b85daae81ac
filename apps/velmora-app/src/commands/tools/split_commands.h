#pragma once
// The split commands beside `tessel_separate`, each running a Python tool
// (or demucs) into a new run folder under the stems tool folder and answering
// the envelope {"success", "data", "error"}, plus the commands that name and
// list the tool folders (output_dir_commands.h).

#include "lib/router.h"

namespace velmora::app::commands::tools {

void register_split_commands(Router& router);

}  // namespace velmora::app::commands::tools
