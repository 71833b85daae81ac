#pragma once
// The engine dispatch of a separation run: the key "{tier}/{backend}" picks
// one of six engines, the window learns which ("engine_selected"), the engine
// runs (in process, or a Python script fed over locked shared memory) and
// writes one WAV file per stem into the run folder.
//
//   key             engine     backend      compute  display name           work
//   lite/proteus    "proteus"  "vibranium"  "cpu"(*) "Tessel Lite"          marlwind script, "mdx23c-vocals"
//   lite/alloy      "vavu"     "alloy"      "cpu"    label or Tessel Lite   ONNX model in process
//   lite/vavu       "vavu"     "vibranium"  (**)     label or Tessel Lite   Tessel Lite on libtorch
//   core/proteus    "proteus"  "vibranium"  "cpu"(*) "Tessel Core"          BS-RoFormer script
//   core/vavu       "vavu"     "vibranium"  (**)     label or Tessel Core   Tessel Core on libtorch
//   core/uru        "vavu"     "Uru"        "cpu"    label or Tessel Core   BS-RoFormer engine in process
//
// (*) The scripts run on the CPU here: this platform has no Metal, so the
// "gpu:metal" of machines that have it would be false. (**) "gpu:metal" when
// libtorch has Metal, else "cpu" (always here). The in-process BS-RoFormer
// runs on the CPU on this platform, so "core/uru" says "cpu".
// "label" is the model label in the container's name (parse_model_label).
// Only the libtorch engines read the cancel flag (once per chunk); they fail
// with kind common::kCancelled and exactly "__TESSEL_CANCELLED__".

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "lib/app_handle.h"
#include "ovri/quib_vespat/key_provider.h"
#include "state/app_state.h"
#include "tools/script/inference_options.h"
#include "tools/script/lookups.h"
#include "tools/separation_run/run_model.h"
#include "tools/stem_audio/stem_audio.h"
#include "tools/tessel/uru_engine.h"

namespace velmora::app::tools::tessel {

// Sizes of small models that differ from the shipped models' (the tests' and
// the local stand-in registry's; both programs read them from the file that
// VELMORA_MODEL_SIZES names, and without it the shipped sizes hold): the
// BS-RoFormer configuration of "core/uru", and the depth, attention heads and
// chunk length of Tessel Core.
struct ModelSizes {
  std::optional<BsRoformerConfig> uru;
  std::optional<std::size_t> core_depth;
  std::optional<std::size_t> core_heads;
  std::optional<std::size_t> core_dim_head;
  std::optional<std::size_t> core_chunk_size;
};

// {"uru": {"dim", "depth", "heads", "dim_head", "ff_mult", "mask_expansion"},
//  "tessel_core": {"depth", "heads", "dim_head", "chunk_size"}}: every key
// optional, every value a positive integer. Errors: "Invalid model sizes: {}".
common::Result<ModelSizes> parse_model_sizes(std::string_view json_text);

inline constexpr std::string_view kModelSizesSetting = "VELMORA_MODEL_SIZES";

// The sizes in the file that VELMORA_MODEL_SIZES names; null when the setting
// is unset or empty. Errors: "cannot read {file}: {}" and parse_model_sizes's.
common::Result<std::shared_ptr<const ModelSizes>> model_sizes_from_environment();

struct PipelineInput {
  std::shared_ptr<AppHandle> app;   // the window's progress sink
  std::string tier;                 // as the request gave it
  std::string backend;              // "vavu" for an automatic choice, else the request's text
  std::filesystem::path source;     // the song file
  std::filesystem::path stems_dir;  // the run folder (already created)
  separation_run::ResolvedModel model;
  std::optional<std::filesystem::path> proteus_python;  // set exactly for the "/proteus" keys
  script::InferenceOptions options;
  CancelFlag cancel;
  // Opens the .quib containers of the script runs.
  const ovri::quib_vespat::KeyProvider* keys = nullptr;
  // Where scripts, model folders and the ONNX model configuration are found.
  script::LookupRoots roots = script::LookupRoots::of_process();
  ModelSizes sizes;
  // Called with each file of the run folder before an engine creates it; a
  // script writes its files itself, so it is called with every file a script
  // may write (kScriptStemFiles) before the script starts. Its error ends the
  // run unchanged before that file is made.
  stem_audio::BeforeWrite before_write;
};

// The files a Tessel script may write into the run folder.
inline constexpr std::array<std::string_view, 7> kScriptStemFiles = {
    "vocals.wav", "drums.wav", "bass.wav", "guitar.wav", "piano.wav", "other.wav", "instrumental.wav"};

struct PipelineOutput {
  std::string display_name;
  std::string engine;
  std::string backend;  // the reply's "runtime"
  std::string compute;
  std::uint64_t stem_count = 0;
  std::uint64_t duration_ms = 0;
};

// Runs the separation on the calling (blocking) thread. Errors: "Unsupported
// Tessel engine: {}/{}" (before any report), "Expected path for {}, got loaded
// model", "Expected loaded model for {}, got path", "proteus_python_path must
// be set for proteus engine", "Model dir resolution failed: {}", "legacy
// format config JSON not found", "native engine load failed: {}",
// "separation failed: {}", "__TESSEL_CANCELLED__" (kind common::kCancelled), and the texts of the
// engine bodies, script runs and stem audio routines unchanged. The loaded
// model's bytes are wiped before they are released, on every road.
common::Result<PipelineOutput> run_tessel_pipeline(PipelineInput input);

}  // namespace velmora::app::tools::tessel
