#pragma once
// Tessel Core through the BS-RoFormer script ("bsroformer_inference.py") over
// locked shared memory.
//
// Command line after the interpreter (all paths absolute):
//   script, input, output folder, "--model-dir", the model configuration
//   folder, "--shm-name", the segment's name without its "/", "--shm-size",
//   the payload's length, then the inference options.

#include <filesystem>

#include "common/result.h"
#include "tools/script/script_result.h"
#include "tools/script/segment_run.h"

namespace velmora::app::tools::tessel_core_proteus {

using TesselCoreProteusRun = script::TesselScriptRun;

// Errors: "bsroformer_inference.py not found", "Model config not found for
// Tessel Core", "Failed to create output dir: {}", "Model loading failed: {}"
// (no child started), "Shared memory failed: {}", "Failed to run inference:
// {}", "Process error: {}", "Script produced no result", "Failed to parse
// result: {}", "Model separation failed: {}" (the script's error lines, or
// "unknown error"). "modelUsed" stays as the script wrote it. Blocking.
common::Result<script::TesselCoreProteusResult> run_tessel_core_proteus(const TesselCoreProteusRun& run);

}  // namespace velmora::app::tools::tessel_core_proteus
