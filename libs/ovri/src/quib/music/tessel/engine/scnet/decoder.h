#pragma once
// The SCNet decoder: the gated fusion of the encoder's skip tensor and the
// per-band up-sampling back to the widths before the encoder.

#include <vector>

#include "quib/music/tessel/engine/scnet/model.h"

namespace ovri::quib::music::tessel::engine::scnet {

// (x + skip) with its channels repeated, the fusion convolution, then a gated
// linear unit over channels.
at::Tensor fusion_forward(const ScnetDecoderLayer& layer, const at::Tensor& x, const at::Tensor& skip);

// One band (B, C, L, T) up-sampled along frequency with its kernel (C, C_out,
// k, 1), bias and stride, before the trim: (B, C_out, L', T).
at::Tensor upsample_band(const at::Tensor& band, const at::Tensor& kernel, const at::Tensor& bias, std::size_t stride);

// Up-samples the bands [0, sizes[0]), [sizes[0], sizes[0] + sizes[1]) and the
// rest of the axis along frequency and trims each symmetrically to widths[i].
// A stride of 1 is the library's transposed convolution; other strides insert
// zeros and convolve with the kernel as stored (not reversed).
at::Tensor upsample_bands(const ScnetDecoderLayer& layer, const at::Tensor& x, const std::vector<std::size_t>& sizes,
                          const std::vector<std::size_t>& widths);

}  // namespace ovri::quib::music::tessel::engine::scnet
