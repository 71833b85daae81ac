#pragma once
// The ensemble split: the script "ensemble_stems.py" picks and combines its
// models itself; it gets only the source and a new run folder, speaks the
// separation-script protocol (progress lines, "RESULT:" with an
// EnsembleResult, error lines on standard error) and the reply is its record
// with the measured durationMs.
//
// Command line after the interpreter (paths absolute): the script, the
// source, the run folder. The interpreter is the tools' own virtual
// environment or "python3" from PATH (tools/script/tools_interpreter.h); the
// script is "../../../tools/model-tools/ensemble_stems.py" or
// "tools/model-tools/ensemble_stems.py" (no resources folder).

#include <filesystem>

#include "common/result.h"
#include "tools/progress/stems_progress.h"
#include "tools/script/lookups.h"
#include "tools/script/script_result.h"

namespace velmora::app::tools::ensemble {

struct EnsembleRun {
  std::filesystem::path input;    // the song
  std::filesystem::path run_dir;  // the wished run folder: claimed as new (tools/output_dirs/run_folder.h)
  progress::ProgressCallback progress;
  script::LookupRoots roots = script::LookupRoots::of_process();
};

// Errors: "Failed to create output dir: {}", "ensemble_stems.py not found"
// (after the folder was made, before any child), "Failed to run ensemble: {}",
// "Ensemble process error: {}", "Ensemble script produced no result",
// "Failed to parse ensemble result: {}", "Ensemble failed: {}" (the error
// lines), "Ensemble separation failed". No time-out and no cancel. Blocking.
common::Result<script::EnsembleResult> run_ensemble_job(const EnsembleRun& run);

}  // namespace velmora::app::tools::ensemble
