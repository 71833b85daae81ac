#pragma once
// Per-plane kernels of the convolutional network (activations laid out as
// batch x channels x height x width, contiguous).

#include <cstdint>

namespace ovri::quib::music::tessel::engine::cpu {

// Instance normalisation of every plane with its own mean and (biased)
// variance, then the channel's affine weight and bias, then, with `gelu`, the
// exact GELU: y = gelu((x - mean) / sqrt(var + eps) * weight[c] + bias[c]).
// The statistics are summed in double precision. y may be x.
void instance_norm_planes(const float* x, float* y, std::int64_t batch, std::int64_t channels, std::int64_t plane_size,
                          const float* weight, const float* bias, double eps, bool gelu);

// The per-plane affine map of that normalisation: scale[p] and shift[p] with
// (x - mean) / sqrt(var + eps) * weight[c] + bias[c] = x * scale[p] + shift[p]
// for plane p of channel c.
void instance_norm_affine(const float* x, std::int64_t batch, std::int64_t channels, std::int64_t plane_size,
                          const float* weight, const float* bias, double eps, float* scale, float* shift);

// y = gelu(x * scale + shift) over n values (exact GELU); y may be x.
void affine_gelu(const float* x, float* y, std::int64_t n, float scale, float shift);

}  // namespace ovri::quib::music::tessel::engine::cpu
