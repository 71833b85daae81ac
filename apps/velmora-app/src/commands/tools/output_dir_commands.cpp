#include "commands/tools/output_dir_commands.h"

#include "common/utf8.h"
#include "tools/output_dirs/output_dirs.h"

namespace velmora::app::commands::tools {

Json get_stems_output_dir() { return Json(common::lossy_utf8(app::tools::stems_output_dir().string())); }

void register_output_dir_commands(Router& router) {
  router.add("get_stems_output_dir", Run::Task, {}, [](Context&) -> Reply { return get_stems_output_dir(); });
}

}  // namespace velmora::app::commands::tools
