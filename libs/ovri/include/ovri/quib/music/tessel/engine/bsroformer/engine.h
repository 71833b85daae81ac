#pragma once
// The loaded BS-RoFormer ("Vavu") engine and its two loaders: from the bytes of
// a safetensors file with a caller's configuration and precision, and from a
// file with the built-in single-stem vocals configuration.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ovri/quib/music/tessel/engine/bsroformer/config.h"
#include "ovri/quib/music/tessel/engine/separation_error.h"
#include "ovri/quib/music/tessel/engine/stft.h"

namespace ovri::quib::music::tessel::engine::bsroformer {

// The compute device. Metal does not exist on this platform: asking for the
// GPU yields the CPU device, and the loader's log names the device used.
enum class ComputeDevice { Cpu, Metal };

// The system's default GPU when the tensor library has one, else the CPU.
ComputeDevice default_gpu_or_cpu();

// Log targets of the engine.
inline constexpr std::string_view kTarget = "ovri::quib::music::tessel::engine::bsroformer";
inline constexpr std::string_view kEngineTarget = "ovri::quib::music::tessel::engine::bsroformer::engine";
inline constexpr std::string_view kAttentionTarget = "ovri::quib::music::tessel::engine::bsroformer::attention";

class BsRoformerEngine {
 public:
  struct Impl;
  explicit BsRoformerEngine(std::unique_ptr<Impl> impl);
  ~BsRoformerEngine();
  BsRoformerEngine(BsRoformerEngine&&) noexcept;
  BsRoformerEngine& operator=(BsRoformerEngine&&) noexcept;

  const BsRoformerConfig& config() const;
  const StftSettings& stft() const;
  std::string device_name() const;  // the tensor library's text ("cpu")
  std::string dtype_name() const;   // the tensor library's text ("Float")
  std::size_t layer_count() const;
  std::size_t band_count() const;
  std::size_t stem_count() const;

  const Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Loads every weight the configuration names from safetensors bytes (borrowed
// for the call only). "fp16" asks for half precision, which the CPU device runs
// as 32-bit float (logged); any other text selects 32-bit float.
// Errors (kind Inference): "SafeTensors parse failed: {}", "BS-RoFormer load failed: {}".
SeparationResult<BsRoformerEngine> load_bsroformer_from_bytes(std::span<const std::byte> bytes, BsRoformerConfig config,
                                                              std::string_view precision);

// The benchmark's built-in configuration: one "vocals" stem, width 512, 12
// layer pairs, hop 441, 8-second chunks (352800 samples) with overlap 2.
BsRoformerConfig builtin_vocals_config();

// Loads a model file with the built-in configuration, all weights as 32-bit
// floats. Every failure is "BS-RoFormer load failed: {}" (kind Inference); an
// unreadable file gives "Failed to read safetensors: {system text}" inside it.
SeparationResult<BsRoformerEngine> load_bsroformer_from_file(const std::filesystem::path& path, ComputeDevice device);
// The same with another configuration (tests run small models through it).
SeparationResult<BsRoformerEngine> load_bsroformer_from_file(const std::filesystem::path& path, ComputeDevice device,
                                                             const BsRoformerConfig& config);

}  // namespace ovri::quib::music::tessel::engine::bsroformer
