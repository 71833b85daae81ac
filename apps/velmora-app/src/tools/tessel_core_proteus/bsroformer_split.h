#pragma once
// The older BS-RoFormer split: "bsroformer_inference.py" from the tools'
// own virtual environment, without the model cache or shared memory, into a
// new run folder under the stems tool folder.
//
// Command line after the interpreter (paths absolute): the script, the
// source, the run folder, "--model-dir", the model configuration folder. No
// inference options, nothing added to the environment. Progress lines are
// logged ("BS-RoFormer progress") and reported.

#include <filesystem>

#include "common/result.h"
#include "tools/progress/stems_progress.h"
#include "tools/script/lookups.h"
#include "tools/script/script_result.h"

namespace velmora::app::tools::tessel_core_proteus {

struct BsRoformerSplit {
  std::filesystem::path input;    // the song
  std::filesystem::path run_dir;  // the wished run folder: claimed as new (tools/output_dirs/run_folder.h)
  progress::ProgressCallback progress;
  script::LookupRoots roots = script::LookupRoots::of_process();
};

// The stems a finished run left in `folder`, for a script that printed no
// result: "{name}.wav" for vocals, drums, bass, guitar, piano, other,
// instrumental (in this order) where it exists, labelled with a capital
// first letter, sized in MiB (0 when unreadable); modelUsed "quib-tessel-1".
script::TesselCoreProteusResult record_from_files(const std::filesystem::path& folder, std::uint64_t duration_ms);

// Errors: "Failed to create output dir: {}", "Proteus runtime not found",
// "bsroformer_inference.py not found", "Model config not found for Tessel
// Core", "Failed to run BS-RoFormer inference: {}", "BS-RoFormer process
// error: {}", "Failed to parse BS-RoFormer result: {}", "BS-RoFormer failed:
// {}" (the error lines), "BS-RoFormer failed with unknown error". A success
// without a result line is no error: the record comes from the files.
// Blocking.
common::Result<script::TesselCoreProteusResult> run_bsroformer_split_job(const BsRoformerSplit& split);

}  // namespace velmora::app::tools::tessel_core_proteus
