/*
 * Hands the router on to the registration of the output folder commands.
 */
#include "commands/tools/split_commands.h"

#include "commands/tools/output_dir_commands.h"

namespace velmora::app::commands::tools {

void register_split_commands(Router& router) { register_output_dir_commands(router); }

}  // namespace velmora::app::commands::tools
