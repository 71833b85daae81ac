/*
 * Runs the ensemble separation script as one child process and turns its output into an
 * EnsembleResult. The run folder is claimed first, then the interpreter and the script are looked
 * up, and the child gets the folder that was claimed, not the one that was wished for. Each step
 * that fails returns at once with its own error text, so the child starts only when all three are
 * there.
 */
#include "tools/ensemble/ensemble.h"

#include "tools/output_dirs/run_folder.h"
#include "tools/script/protocol_run.h"
#include "tools/script/tools_interpreter.h"

namespace velmora::app::tools::ensemble {

common::Result<script::EnsembleResult> run_ensemble_job(const EnsembleRun& run) {
  auto run_dir = claim_run_folder(run.run_dir);
  if (!run_dir) return common::fail(run_dir.error());

  const script::RunTexts texts{.start = "Failed to run ensemble: {}", .wait = "Ensemble process error: {}"};
  auto python = script::tools_python_or_path(run.roots);
  const auto script_path = script::first_existing(
      run.roots, {"../../../tools/model-tools/ensemble_stems.py", "tools/model-tools/ensemble_stems.py"});
  if (!script_path) return common::fail("ensemble_stems.py not found");
  // The interpreter is looked up before the script, but its error is read only here: when both are
  // missing, the caller hears of the script.
  if (!python) return common::fail(fmt::format(fmt::runtime(texts.start), python.error().message));

  auto script_run = script::protocol_run(
      {.program = *python,
       .args = {script_path->string(), script::absolute_path(run.input).string(), run_dir->string()}},
      run.progress, {.target = "velmora_lib::tools::ensemble", .message = "Ensemble progress"});
  auto outcome = script::run_script(std::move(script_run), texts);
  if (!outcome) return common::fail(outcome.error());
  return script::script_result<script::EnsembleResult>(*outcome, {.no_result = "Ensemble script produced no result",
                                                                  .parse = "Failed to parse ensemble result: {}",
                                                                  .failure = "Ensemble failed: {}",
                                                                  .failure_empty = "Ensemble separation failed"});
}

}  // namespace velmora::app::tools::ensemble
