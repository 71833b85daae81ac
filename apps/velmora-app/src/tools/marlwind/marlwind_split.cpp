/*
 * Runs the marlwind script straight on an engine's model folder, with no payload to load and no
 * segment to share. The run folder is claimed first, then the interpreter and the script are
 * found, and the child's outcome is parsed into a MarlwindResult. The model name the script
 * reports is rewritten last, and only on success.
 */
#include "tools/marlwind/marlwind_split.h"

#include <fmt/format.h>

#include "tools/output_dirs/run_folder.h"
#include "tools/script/protocol_run.h"

namespace velmora::app::tools::marlwind {

common::Result<script::MarlwindResult> run_marlwind_split_job(const MarlwindSplit& split) {
  auto run_dir = claim_run_folder(split.run_dir);
  if (!run_dir) return common::fail(run_dir.error());
  auto python = script::find_tools_python(split.roots);
  if (!python) return common::fail(python.error());
  auto script_path = script::find_marlwind_script(split.roots);
  if (!script_path) return common::fail(script_path.error());

  // An owned string, because the failure texts below are built from it by concatenation: type
  // "mdx23c" gives "mdx23c failed: {}", whose placeholder is left for script_result to fill.
  const std::string type(model_type_text(split.engine.model_type));
  auto run = script::protocol_run(
      {.program = *python,
       .args = {script_path->string(), script::absolute_path(split.input).string(), run_dir->string(), "--model-dir",
                script::absolute_path(split.engine.model_dir).string(), "--model-type", type}},
      split.progress, {.target = "velmora_lib::tools::marlwind", .message = "Marlwind progress"});
  auto outcome = script::run_script(std::move(run),
                                    {.start = "Failed to run Marlwind inference: {}", .wait = "Process error: {}"});
  if (!outcome) return common::fail(outcome.error());
  auto result = script::script_result<script::MarlwindResult>(*outcome, {.no_result = "Script produced no result",
                                                                         .parse = "Failed to parse result: {}",
                                                                         .failure = type + " failed: {}",
                                                                         .failure_empty = type + " separation failed"});
  if (result) result->model_used = quib_model_id_for_type(result->model_used);
  return result;
}

}  // namespace velmora::app::tools::marlwind
