#pragma once
// Element-wise and per-row kernels of the networks, on rows of floats with a
// leading dimension (elements between row starts).

#include <cstdint>

namespace ovri::quib::music::tessel::engine::cpu {

// The root mean square of n floats, summed in double (0 for none): a
// diagnostic of activations.
double rms_of(const float* x, std::int64_t n);

// RMS norm over each row of `width` values: y = x / d * scale * gamma with
// d = max(||x||, eps) when `clamp`, else ||x|| + eps.
struct RmsNormParams {
  const float* gamma = nullptr;  // width values
  float scale = 1.0f;
  float eps = 0.0f;
  bool clamp = false;
};
void rms_norm_rows(const RmsNormParams& params, const float* x, std::int64_t ldx, float* y, std::int64_t ldy,
                   std::int64_t rows, std::int64_t width);

// c[r][j] += bias[j].
void add_bias_rows(float* c, std::int64_t ldc, std::int64_t rows, std::int64_t width, const float* bias);
// c[r][j] = gelu(c[r][j] + bias[j]) (exact erf form); bias may be null.
void bias_gelu_rows(float* c, std::int64_t ldc, std::int64_t rows, std::int64_t width, const float* bias);
// c[r][j] = tanh(c[r][j] + bias[j]); bias may be null.
void bias_tanh_rows(float* c, std::int64_t ldc, std::int64_t rows, std::int64_t width, const float* bias);
// c[r][j] = sigmoid(c[r][j] + bias[j]); bias may be null.
void bias_sigmoid_rows(float* c, std::int64_t ldc, std::int64_t rows, std::int64_t width, const float* bias);
// out[r][j] = y[r][j] * sigmoid(y[r][half + j]) for j < half (the gated
// linear unit over the last axis).
void glu_rows(const float* y, std::int64_t ldy, std::int64_t rows, std::int64_t half, float* out, std::int64_t ldo);
// x[r][j] += y[r][j] + bias[j]; bias may be null.
void add_rows(float* x, std::int64_t ldx, const float* y, std::int64_t ldy, std::int64_t rows, std::int64_t width,
              const float* bias);
// Softmax over the first n values of each row, in place.
void softmax_rows(float* s, std::int64_t lds, std::int64_t rows, std::int64_t n);

// Rotary embedding on interleaved channel pairs of every head: in row r
// (position first_position + r) the pair (x[2i], x[2i+1]) of each head turns
// by the angle of cos/sin table row `position`, entry i (tables of
// dim_head / 2 columns).
void rotary_rows(float* x, std::int64_t ldx, std::int64_t rows, std::int64_t first_position, std::int64_t heads,
                 std::int64_t dim_head, const float* cos_table, const float* sin_table);

}  // namespace ovri::quib::music::tessel::engine::cpu

namespace ovri::quib::music::tessel::engine::cpu {

// o[r][h * dim_head + j] *= gates[r][h] (one gate per head and row).
void scale_heads(float* o, std::int64_t ldo, std::int64_t rows, std::int64_t heads, std::int64_t dim_head,
                 const float* gates, std::int64_t ldg);

}  // namespace ovri::quib::music::tessel::engine::cpu
