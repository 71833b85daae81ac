#pragma once
// The timbre-transfer commands. Each tool command answers the envelope
// {"success", "data", "error"}; every failure, a failed task included
// ("Task failed: {}"), travels in "error".
// - `list_rave_models`, `list_rvc_models`, `list_ddsp_models`: the models
//   under the transfer models root (tools/transfer/transfer_paths.h);
// - `get_mimik_output_dir`: the tools' output folder as a plain JSON text
//   (no envelope), whether or not it exists;
// - `local_mimik_transfer` {sourcePath, modelName} (tools/mimik);
// - `local_rvc_transfer` {sourcePath, modelName} (tools/rvc);
// - `local_ddsp_transfer` {sourcePath, modelName, pipeline?, preSteps?} (tools/ddsp).
// Everything but `get_mimik_output_dir` runs on the blocking pool.

#include "lib/router.h"

namespace velmora::app::commands::tool_commands {

void register_transfer_commands(Router& router);

}  // namespace velmora::app::commands::tool_commands
