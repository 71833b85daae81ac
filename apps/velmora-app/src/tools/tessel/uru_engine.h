#pragma once
// "core/uru": Tessel Core with the BS-RoFormer engine in process. The song is
// separated at its own sample rate (nothing is converted either way) into six
// stems plus "instrumental.wav", the source minus the vocals, unclamped.
// Stages: loading_model 8, loading_audio 12, separating 20, saving_stems 85,
// complete 100. The run's cancel flag is not read.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "common/result.h"
#include "ovri/quib/music/tessel/engine/bsroformer/config.h"
#include "tools/progress/stems_progress.h"
#include "tools/script/inference_options.h"
#include "tools/stem_audio/stem_audio.h"

namespace velmora::app::tools::tessel {

using ovri::quib::music::tessel::engine::bsroformer::BsRoformerConfig;

// The model's configuration: 62 bands, width 256, 12 layer pairs, 8 heads of
// 64, 6 stems, n_fft 2048, hop 512, chunks of 588800 samples with overlap 2.
BsRoformerConfig uru_config();

// The configuration of a run: chunk size and overlap from the options when
// given and not 0.
BsRoformerConfig uru_run_config(const BsRoformerConfig& base, const script::InferenceOptions& options);

struct EngineRunResult {
  std::uint64_t stem_count = 0;   // the engine's stems plus one
  std::uint64_t duration_ms = 0;  // the engine's separation time
};

struct UruRun {
  std::filesystem::path source;
  std::filesystem::path stems_dir;
  std::span<const std::byte> model;  // safetensors bytes, borrowed for the call
  script::InferenceOptions options;
  progress::ProgressCallback progress;
  // The model's sizes when they differ from uru_config() (a test setting of
  // the headless program; never set by the desktop application).
  std::optional<BsRoformerConfig> sizes;
  stem_audio::BeforeWrite before_write;  // called before each stem file is created
};

// Errors: "native engine load failed: {}", the decoder's texts, "Separation
// failed: {}", "Failed to create output dir: {}", "WAV write failed: {}",
// "Sample write: {}", "WAV finalize: {}". Blocking.
common::Result<EngineRunResult> run_uru_engine(const UruRun& run);

}  // namespace velmora::app::tools::tessel
