#pragma once
// "lite/alloy": Tessel Lite as an ONNX model in process. The session is built
// from the decrypted bytes in memory (the weights never touch the disk); the
// model configuration file says how to feed it. The song is separated at its
// own sample rate, and the stems are written at that rate with the
// configuration's channel count, plus "instrumental.wav", the sum of every
// stem but the vocals, unclamped. Stages: loading_audio 10, separating 20,
// saving_stems 80, complete 100. The run's cancel flag is not read.

#include <filesystem>
#include <span>

#include "common/result.h"
#include "tools/progress/stems_progress.h"
#include "tools/tessel/uru_engine.h"

namespace velmora::app::tools::tessel {

struct AlloyRun {
  std::filesystem::path source;
  std::filesystem::path stems_dir;
  std::span<const std::byte> model;   // ONNX bytes, borrowed for the call
  std::filesystem::path config_file;  // the model configuration (JSON)
  progress::ProgressCallback progress;
  stem_audio::BeforeWrite before_write;  // called before each stem file is created
};

// Errors: "Engine load failed: {}" (configuration or session), the decoder's
// texts, "Separation failed: {}", "Config load failed: {}", "Failed to create
// output dir: {}", "WAV write failed: {}", "Sample write failed: {}", "WAV
// finalize failed: {}". Blocking.
common::Result<EngineRunResult> run_alloy_engine(const AlloyRun& run);

}  // namespace velmora::app::tools::tessel
