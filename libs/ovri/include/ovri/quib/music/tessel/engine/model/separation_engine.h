#pragma once
// The engine facade for configured models: a network that maps a chunk's
// spectrum to the stems' spectra (an ONNX model, or an SCNet network on the
// tensor library) together with the model configuration that says how to feed
// it, and the separation of a whole song with it.
//
//   auto engine = load_onnx_engine(model_file, config_file, ExecutionProvider::Auto);
//   if (!engine) return engine.error();              // SeparationError
//   auto stems = separate_with_engine(*engine, interleaved);
//
// Loading checks the configuration's invariants and bounds (Config errors,
// validate_engine_config). Separating
// runs entirely on the calling thread (a blocking thread of the caller; the
// DNN module and the tensor library add their own workers), cannot be
// cancelled and reports no progress: one chunk after another.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovri/quib/music/tessel/engine/bsroformer/separate.h"
#include "ovri/quib/music/tessel/engine/model/engine_config.h"
#include "ovri/quib/music/tessel/engine/model/execution_provider.h"
#include "ovri/quib/music/tessel/engine/separation_error.h"
#include "ovri/quib/music/tessel/engine/stft.h"

namespace ovri::quib::music::tessel::engine::model {

// Log target of the facade.
inline constexpr std::string_view kEngineTarget = "ovri::quib::music::tessel::engine";

// Name of the first chunk's network input, written only when asked for.
inline constexpr std::string_view kChunk0FileName = "tessel_freq_input_chunk0.f32";

enum class EngineKind { Onnx, Scnet };

class SeparationEngine {
 public:
  struct Impl;
  explicit SeparationEngine(std::unique_ptr<Impl> impl);
  ~SeparationEngine();
  SeparationEngine(SeparationEngine&&) noexcept;
  SeparationEngine& operator=(SeparationEngine&&) noexcept;

  EngineKind kind() const;
  const EngineModelConfig& config() const;  // as the engine was built from it
  const StftSettings& stft() const;         // derived from the configuration

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// One stem of a separation: its name and `channels` rows of `frames` samples
// (the engine library's one stem type).
using EngineStem = bsroformer::StemSignal;

struct SeparationOutput {
  std::vector<EngineStem> stems;  // one per configured source name, in that order
  std::uint64_t duration_ms = 0;  // wall-clock time of the separation
};

// Developer diagnostics; all off by default.
struct EngineDiagnostics {
  // When set, the first chunk's network input (row-major little-endian 32-bit
  // floats, no header) is written to kChunk0FileName in this folder, mode
  // 0600, replacing a file there but never following a link at that path. A
  // failed write is logged and otherwise ignored.
  std::optional<std::filesystem::path> chunk0_folder;
};

// An ONNX model file and its configuration file. Errors: those of
// read_engine_config (Io, Config), the configuration's invariants (Config) and
// the session (Inference "Failed to load ONNX model: {}").
SeparationResult<SeparationEngine> load_onnx_engine(const std::filesystem::path& model_path,
                                                    const std::filesystem::path& config_path,
                                                    ExecutionProvider provider = ExecutionProvider::Auto);

// The same from the model's bytes in memory (decrypted models never touch the
// disk). The bytes are borrowed for the call only: the caller may wipe them as
// soon as it returns.
SeparationResult<SeparationEngine> load_onnx_engine_from_bytes(std::span<const std::byte> model,
                                                               const EngineModelConfig& config,
                                                               ExecutionProvider provider = ExecutionProvider::Auto);

// An SCNet network on the CPU: a sizes file (JSON, the published network's
// constructor arguments), its weights (safetensors under the published
// network's parameter names) and the model configuration file. Errors: those
// of the configuration as above, Config "Invalid SCNet sizes: {}", Inference
// "SafeTensors parse failed: {}" and "SCNet load failed: {}".
SeparationResult<SeparationEngine> load_scnet_engine(const std::filesystem::path& sizes_path,
                                                     const std::filesystem::path& weights_path,
                                                     const std::filesystem::path& config_path);

// The same from memory (weights borrowed for the call only).
SeparationResult<SeparationEngine> load_scnet_engine_from_bytes(std::string_view sizes_json,
                                                                std::span<const std::byte> weights,
                                                                const EngineModelConfig& config);

// Separates interleaved 32-bit float samples with the configuration's channel
// count (at its sample rate; neither is checked). A trailing incomplete frame
// counts as a frame whose missing samples are zero. An empty input gives one
// run on a silent chunk and stems of zero frames. Errors (Inference): the
// network's, an output too small for the configured stems or larger than the
// STFT's bins, an inverse STFT shorter than the chunk part it must cover, and
// "Allocation failed: {}" when the song's buffers cannot be had.
SeparationResult<SeparationOutput> separate_with_engine(const SeparationEngine& engine, std::span<const float> samples,
                                                        const EngineDiagnostics& diagnostics = {});

}  // namespace ovri::quib::music::tessel::engine::model
