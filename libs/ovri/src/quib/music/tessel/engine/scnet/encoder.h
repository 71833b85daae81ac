#pragma once
// The SCNet encoder: band split, per-band down-sampling and convolution
// modules, and the global convolution.

#include <array>
#include <vector>

#include "quib/music/tessel/engine/scnet/model.h"

namespace ovri::quib::music::tessel::engine::scnet {

struct EncoderOutput {
  at::Tensor output;                // the global convolution of the bands
  at::Tensor skip;                  // the bands concatenated, before it
  std::vector<std::size_t> sizes;   // each processed band's size after down-sampling
  std::vector<std::size_t> widths;  // the three band widths before down-sampling
};

// Band borders s1 = ceil(r0 * F) and s2 = ceil((r0 + r1) * F), computed in
// 32-bit floats as the models were trained with.
std::array<std::int64_t, 2> band_borders(std::int64_t frequency_bins, float r0, float r1);

// Zeros before and after a band of `size` bins: k - 1 for stride 1, otherwise
// up to a multiple of the stride; the smaller half goes before.
std::array<std::int64_t, 2> band_padding(std::size_t size, std::size_t stride, std::size_t kernel);

// Band i of x (its range already cut), padded and down-sampled by the band's
// convolution: (B, C, f, T) -> (B, C_out, f', T).
at::Tensor downsample_band(const ScnetEncoderLayer& layer, std::size_t i, const at::Tensor& band);

EncoderOutput encoder_layer_forward(const ScnetEncoderLayer& layer, const at::Tensor& x);

// The band's residual convolution layers and the exact GELU; (B, C, f, T) in and out.
at::Tensor band_conv_module_forward(const std::vector<ScnetConvLayer>& module, const at::Tensor& band);

// y[:, :h] * sigmoid(y[:, h:2h]) with h = half the channels (an odd last one is ignored).
at::Tensor glu_channels(const at::Tensor& y);

}  // namespace ovri::quib::music::tessel::engine::scnet
