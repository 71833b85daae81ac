#pragma once
// The older marlwind split: "marlwind_inference.py" from the tools' own
// virtual environment with an engine's model folder (resolve_marlwind_engine),
// without the model cache or shared memory, into a new run folder under the
// stems tool folder.
//
// Command line after the interpreter (paths absolute): the script, the
// source, the run folder, "--model-dir", the model folder, "--model-type",
// the type text ("mdx23c"). No inference options, nothing added to the
// environment (no PYTHONPATH). Progress lines are logged ("Marlwind
// progress") and reported.

#include <filesystem>

#include "common/result.h"
#include "tools/marlwind/marlwind.h"
#include "tools/progress/stems_progress.h"
#include "tools/script/lookups.h"
#include "tools/script/script_result.h"

namespace velmora::app::tools::marlwind {

struct MarlwindSplit {
  std::filesystem::path input;    // the song
  std::filesystem::path run_dir;  // the wished run folder: claimed as new (tools/output_dirs/run_folder.h)
  MarlwindEngine engine;
  progress::ProgressCallback progress;
  script::LookupRoots roots = script::LookupRoots::of_process();
};

// Errors: "Failed to create output dir: {}", "Proteus runtime not found",
// "marlwind_inference.py not found", "Failed to run Marlwind inference: {}",
// "Process error: {}", "Script produced no result", "Failed to parse result:
// {}", "{type} failed: {}" (the error lines), "{type} separation failed".
// On success "modelUsed" goes through quib_model_id_for_type. Blocking.
common::Result<script::MarlwindResult> run_marlwind_split_job(const MarlwindSplit& split);

}  // namespace velmora::app::tools::marlwind
