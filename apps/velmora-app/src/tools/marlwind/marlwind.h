#pragma once
// Tessel Lite through the marlwind script ("marlwind_inference.py") over
// locked shared memory, the marlwind engine table, and the model id rewrite.
//
// Command line after the interpreter (all paths absolute):
//   script, input, output folder, "--model-dir", the model file's folder,
//   "--model-type", the type text, "--shm-name", the segment's name without
//   its "/", "--shm-size", the payload's length, "--config", the
//   configuration file, then the inference options; PYTHONPATH is the script's
//   folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"
#include "ovri/quib_vespat/container.h"
#include "tools/script/lookups.h"
#include "tools/script/script_result.h"
#include "tools/script/segment_run.h"

namespace velmora::app::tools::marlwind {

// The architecture the script builds: 0 "mel_band_roformer", 1 "bs_roformer",
// 2 "scnet", 3 "mdx23c", 4 "bandit", 5 "bs_mamba2" (the container's own
// model type numbers and names).
using MarlwindModelType = ovri::quib_vespat::QuibModelType;
std::string_view model_type_text(MarlwindModelType type);

struct MarlwindEngine {
  std::filesystem::path model_dir;  // absolute
  MarlwindModelType model_type = MarlwindModelType::MelBandRoformer;
};

// Engine ids and their model folders (development tree, then the working
// folder): "mel-roformer-vocals", "mel-roformer-denoise",
// "mel-roformer-dereverb", "scnet", "drumsep", "mdx23c-vocals". When neither
// folder exists and the resources folder holds "mdx23c-vocals.yaml", the
// resources folder serves every engine. Errors: "Unknown engine: {}",
// "Model directory not found for engine: {}".
common::Result<MarlwindEngine> resolve_marlwind_engine(
    std::string_view engine_id, const script::LookupRoots& roots = script::LookupRoots::of_process());

// "scnet", "scnet_xl_ihf" -> "quib-tessel-lite-1"; "bs-roformer", "bs_roformer",
// "bs-roformer-sw" -> "quib-tessel-1"; any other text unchanged.
std::string quib_model_id_for_type(std::string_view model_name);

struct MarlwindRun {
  script::TesselScriptRun run;
  std::filesystem::path config_file;  // the engine's YAML configuration
  MarlwindModelType model_type = MarlwindModelType::Mdx23c;
};

// Errors: "Failed to create output dir: {}", "marlwind_inference.py not
// found", "Model loading failed: {}" (no child started), "Shared memory
// creation failed: {}", "Failed to run inference: {}", "Process error: {}",
// "Script produced no result", "Failed to parse result: {}", "Model
// separation failed: {}" (the script's error lines, or "unknown error").
// On success "modelUsed" goes through quib_model_id_for_type. Blocking.
common::Result<script::MarlwindResult> run_marlwind_quib(const MarlwindRun& run);

}  // namespace velmora::app::tools::marlwind
