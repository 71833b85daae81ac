#pragma once
// The BS-RoFormer model sizes and run settings. Callers fill every field; the
// library has no defaults of its own and does not validate the record.

#include "ovri/quib/music/tessel/engine/band_widths.h"
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ovri::quib::music::tessel::engine::bsroformer {

struct BsRoformerConfig {
  std::vector<std::size_t> band_widths;  // STFT bins per band, lowest band first; sum = n_fft / 2 + 1
  std::size_t dim = 0;                   // band feature and transformer width
  std::size_t depth = 0;                 // layer pairs (time transformer, then frequency transformer)
  std::size_t heads = 0;
  std::size_t dim_head = 0;  // even: the rotary embedding holds dim_head / 2 frequencies
  std::size_t ff_mult = 0;   // feed-forward hidden width = dim * ff_mult
  std::size_t num_stems = 0;
  std::size_t time_depth = 0;
  std::size_t freq_depth = 0;
  std::size_t mask_depth = 0;
  std::size_t mask_expansion = 0;  // hidden width of a band MLP = dim * mask_expansion
  std::size_t n_fft = 0;
  std::size_t hop_length = 0;
  std::size_t win_length = 0;
  std::size_t chunk_size = 0;   // samples per channel in one chunk
  std::size_t num_overlap = 0;  // chunk step = chunk_size / num_overlap
  float attn_dropout = 0.0f;    // training only; never read
  float ff_dropout = 0.0f;      // training only; never read
  std::uint32_t sample_rate = 0;
  bool stereo = false;
};

using engine::standard_band_widths;

// Per band, 2 x width, doubled again for stereo input (real and imaginary part
// of every bin of every channel).
std::vector<std::size_t> band_input_widths(const BsRoformerConfig& config);

// 2 when `stereo` is set, else 1.
std::size_t channel_count(const BsRoformerConfig& config);

}  // namespace ovri::quib::music::tessel::engine::bsroformer
