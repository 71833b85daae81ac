#pragma once
// A run of a script that speaks the separation-script protocol
// (script_output.h): its progress lines logged and handed to `progress`,
// its last "RESULT:" text as the outcome's stdout text, its error lines as
// the stderr text.
//
//   auto outcome = run_script(protocol_run({.program = python, .args = {...}}, progress,
//                                          {.target = "velmora_lib::tools::ensemble",
//                                           .message = "Ensemble progress"}),
//                             texts);

#include "tools/progress/stems_progress.h"
#include "tools/script/script_output.h"
#include "tools/script/script_runner.h"

namespace velmora::app::tools::script {

inline ScriptRun protocol_run(ChildLaunch child, progress::ProgressCallback progress, ProgressLog log) {
  return ScriptRun{.child = std::move(child),
                   .on_stdout = [progress = std::move(progress), log = std::move(log)](
                                    LineReader& lines) { return read_script_stdout(lines, progress, log); },
                   .on_stderr = [](LineReader& lines) { return collect_stderr_errors(lines); }};
}

}  // namespace velmora::app::tools::script
