#pragma once
// Tessel Core: a band-split RoFormer that estimates complex masks of six stems
// from the spectrum of a stereo chunk, on libtorch.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>
#include "ovri/quib/music/tessel/engine/band_widths.h"

#include "common/result.h"
#include "ovri/quib/music/tessel/engine/stft.h"
#include "ovri/quib/music/tessel/separation.h"
#include "ovri/quib/music/tessel/weights.h"

namespace ovri::quib::music::tessel::core {

inline constexpr std::string_view kLogTarget = "velmora_lib::tools::tessel_core";

using engine::standard_band_widths;

struct TesselCoreModel {
  Device device = Device::Cpu;
  std::vector<std::size_t> band_widths = standard_band_widths();
  std::size_t dim = 256;  // descriptive: widths come from the weights
  std::size_t depth = 12;
  std::size_t heads = 8;
  std::size_t dim_head = 64;
  std::size_t num_stems = 6;
  std::size_t num_bands = 62;
  std::size_t mask_estimator_depth = 2;
  std::size_t mask_expansion = 4;
  std::size_t n_fft = 2048;
  std::size_t hop = 512;
  std::size_t win = 2048;
  std::size_t chunk_size = 588800;
  std::size_t num_overlap = 2;
  std::uint32_t sample_rate = 44100;
  WeightMap weights;
  // Upper bound of the attention scores held at once, in bytes: the
  // attention runs over groups of sequences that fit in it (same results).
  std::size_t attention_budget_bytes = std::size_t{256} << 20;

  engine::StftSettings stft_settings() const {
    return {.n_fft = n_fft, .hop = hop, .win = win, .center = true, .normalized = false};
  }
};

// Stem names in the network's output order.
const std::vector<std::string>& tessel_core_stem_names();

// Loads the weights (keymapped, F16/BF16 widened to F32) onto `device`.
common::Result<TesselCoreModel> load_tessel_core_weights(std::span<const std::byte> bytes, Device device,
                                                         std::span<const std::string> keymap);

// Separates interleaved stereo 44100 Hz samples into six stems.
// Errors: kind common::kCancelled with kCancelledText when cancelled; otherwise
// the network's failure text.
common::Result<SeparatedStems> separate_tessel_core(const TesselCoreModel& model, std::span<const float> samples,
                                                    const SeparateParams& params = {});

}  // namespace ovri::quib::music::tessel::core
