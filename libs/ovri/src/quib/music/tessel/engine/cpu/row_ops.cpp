/*
 * Works on rows of floats a vector at a time and finishes each row's remainder with a partial
 * vector or a scalar loop, so a width need not be a multiple of the lane count. The bias and
 * activation kernels share one row loop and differ only in the function they pass to it; the
 * others carry their own loops. Everything runs on the calling thread and keeps no state between
 * calls, so callers may split rows among threads.
 */
#include "quib/music/tessel/engine/cpu/row_ops.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quib/music/tessel/engine/cpu/vector_math.h"

// Each kernel is built for AVX-512, AVX2 and the baseline; the loader picks
// the widest the processor has.
#define OVRI_CPU_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

namespace ovri::quib::music::tessel::engine::cpu {

namespace {

// Applies f to every value of every row (with the bias when given).
template <class F>
__attribute__((always_inline)) inline void map_rows(float* c, std::int64_t ldc, std::int64_t rows, std::int64_t width,
                                                    const float* bias, F f) {
  // Being forced inline, this loop is compiled inside each clone of its callers with that clone's
  // instruction set. Values between width and ldc are not part of the row and stay untouched.
  for (std::int64_t r = 0; r < rows; ++r) {
    float* row = c + r * ldc;
    std::int64_t j = 0;
    for (; j + kLanes <= width; j += kLanes) {
      V16 v = load(row + j);
      if (bias) v += load(bias + j);
      store(row + j, f(v));
    }
    if (j < width) {
      const int n = static_cast<int>(width - j);
      V16 v = load_part(row + j, n, 0.0f);
      if (bias) v += load_part(bias + j, n, 0.0f);
      store_part(row + j, f(v), n);
    }
  }
}

}  // namespace

OVRI_CPU_CLONES double rms_of(const float* x, std::int64_t n) {
  double sum = 0;
  // Widening before the multiplication keeps the square of a large float from overflowing.
  for (std::int64_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  return n > 0 ? std::sqrt(sum / static_cast<double>(n)) : 0.0;
}

// Divides by the Euclidean norm of the row, not by its root mean square; any factor for the width
// has to come in through scale. The norm is complete before the first store, so y may be x when
// both leading dimensions are equal.
void rms_norm_rows(const RmsNormParams& params, const float* x, std::int64_t ldx, float* y, std::int64_t ldy,
                   std::int64_t rows, std::int64_t width) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* in = x + r * ldx;
    float* out = y + r * ldy;
    V16 acc = splat(0.0f);
    std::int64_t j = 0;
    for (; j + kLanes <= width; j += kLanes) {
      const V16 v = load(in + j);
      acc += v * v;
    }
    float sq = hsum(acc);
    for (; j < width; ++j) sq += in[j] * in[j];
    const float norm = std::sqrt(sq);
    // For the row (3, 4) the norm is 5: with eps 1 the clamped divisor is 5 and the other is 6. A
    // row of zeros is divided by eps in both cases, so eps must be positive there.
    const float d = params.clamp ? std::max(norm, params.eps) : norm + params.eps;
    const V16 dv = splat(d), sv = splat(params.scale);
    for (j = 0; j + kLanes <= width; j += kLanes) store(out + j, load(in + j) / dv * sv * load(params.gamma + j));
    for (; j < width; ++j) out[j] = in[j] / d * params.scale * params.gamma[j];
  }
}

OVRI_CPU_CLONES void add_bias_rows(float* c, std::int64_t ldc, std::int64_t rows, std::int64_t width,
                                   const float* bias) {
  map_rows(c, ldc, rows, width, bias, [](V16 v) { return v; });
}

OVRI_CPU_CLONES void bias_gelu_rows(float* c, std::int64_t ldc, std::int64_t rows, std::int64_t width,
                                    const float* bias) {
  map_rows(c, ldc, rows, width, bias, [](V16 v) { return vgelu(v); });
}

OVRI_CPU_CLONES void bias_tanh_rows(float* c, std::int64_t ldc, std::int64_t rows, std::int64_t width,
                                    const float* bias) {
  map_rows(c, ldc, rows, width, bias, [](V16 v) { return vtanh(v); });
}

OVRI_CPU_CLONES void bias_sigmoid_rows(float* c, std::int64_t ldc, std::int64_t rows, std::int64_t width,
                                       const float* bias) {
  map_rows(c, ldc, rows, width, bias, [](V16 v) { return vsigmoid(v); });
}

// Each row of y holds 2 * half values, the gates after the values they scale: with half 20, value
// 3 is gated by entry 23.
OVRI_CPU_CLONES void glu_rows(const float* y, std::int64_t ldy, std::int64_t rows, std::int64_t half, float* out,
                              std::int64_t ldo) {
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* a = y + r * ldy;
    const float* g = a + half;
    float* o = out + r * ldo;
    std::int64_t j = 0;
    for (; j + kLanes <= half; j += kLanes) store(o + j, load(a + j) * vsigmoid(load(g + j)));
    if (j < half) {
      const int n = static_cast<int>(half - j);
      store_part(o + j, load_part(a + j, n, 0.0f) * vsigmoid(load_part(g + j, n, 0.0f)), n);
    }
  }
}

OVRI_CPU_CLONES void add_rows(float* x, std::int64_t ldx, const float* y, std::int64_t ldy, std::int64_t rows,
                              std::int64_t width, const float* bias) {
  for (std::int64_t r = 0; r < rows; ++r) {
    float* xr = x + r * ldx;
    const float* yr = y + r * ldy;
    std::int64_t j = 0;
    for (; j + kLanes <= width; j += kLanes) {
      V16 v = load(yr + j);
      if (bias) v += load(bias + j);
      store(xr + j, load(xr + j) + v);
    }
    // Plain addition needs no vector function, so the tail is a scalar loop here.
    for (; j < width; ++j) xr[j] += bias ? yr[j] + bias[j] : yr[j];
  }
}

// Three passes per row: find the maximum, exponentiate the differences from it while summing, then
// divide by the sum. Subtracting the maximum leaves the result unchanged but makes the largest
// exponent 0, so large scores cannot overflow: (1000, 1000) becomes (1, 1), then (0.5, 0.5). Each
// row needs a finite maximum.
OVRI_CPU_CLONES void softmax_rows(float* s, std::int64_t lds, std::int64_t rows, std::int64_t n) {
  const float lowest = -std::numeric_limits<float>::infinity();
  for (std::int64_t r = 0; r < rows; ++r) {
    float* row = s + r * lds;
    // Starting from minus infinity lets a row shorter than one vector take its maximum from the
    // scalar loop alone.
    V16 mv = splat(lowest);
    std::int64_t j = 0;
    for (; j + kLanes <= n; j += kLanes) mv = vmax(mv, load(row + j));
    float m = hmax(mv);
    for (; j < n; ++j) m = std::max(m, row[j]);
    const V16 msplat = splat(m);
    V16 acc = splat(0.0f);
    for (j = 0; j + kLanes <= n; j += kLanes) {
      const V16 e = vexp(load(row + j) - msplat);
      store(row + j, e);
      acc += e;
    }
    float sum = hsum(acc);
    if (j < n) {
      const int left = static_cast<int>(n - j);
      const V16 e = vexp(load_part(row + j, left, lowest) - msplat);
      store_part(row + j, e, left);
      // Only the lanes that hold row values are added, so the padding never enters the sum.
      for (int i = 0; i < left; ++i) sum += e[i];
    }
    const V16 inv = splat(1.0f / sum);
    for (j = 0; j + kLanes <= n; j += kLanes) store(row + j, load(row + j) * inv);
    for (; j < n; ++j) row[j] *= 1.0f / sum;
  }
}

// Turns each pair by a plain 2-D rotation, the same angles for every head. first_position lets a
// block of rows start partway through a sequence, and the tables must reach row first_position +
// rows - 1. With an odd dim_head the last value of each head is left as it is.
OVRI_CPU_CLONES void rotary_rows(float* x, std::int64_t ldx, std::int64_t rows, std::int64_t first_position,
                                 std::int64_t heads, std::int64_t dim_head, const float* cos_table,
                                 const float* sin_table) {
  const std::int64_t pairs = dim_head / 2;
  for (std::int64_t r = 0; r < rows; ++r) {
    const float* c = cos_table + (first_position + r) * pairs;
    const float* s = sin_table + (first_position + r) * pairs;
    for (std::int64_t h = 0; h < heads; ++h) {
      float* v = x + r * ldx + h * dim_head;
      for (std::int64_t i = 0; i < pairs; ++i) {
        // Both values are copied first because the first store overwrites one that the second
        // still needs. With cosine 0 and sine 1, (1, 0) becomes (0, 1).
        const float x1 = v[2 * i], x2 = v[2 * i + 1];
        v[2 * i] = x1 * c[i] - x2 * s[i];
        v[2 * i + 1] = x1 * s[i] + x2 * c[i];
      }
    }
  }
}

}  // namespace ovri::quib::music::tessel::engine::cpu

namespace ovri::quib::music::tessel::engine::cpu {

// Heads lie side by side in a row, so with dim_head 64 head 2 covers values 128 to 191. The gates
// have their own leading dimension, ldg, and a gate of 1 leaves its head unchanged.
OVRI_CPU_CLONES void scale_heads(float* o, std::int64_t ldo, std::int64_t rows, std::int64_t heads,
                                 std::int64_t dim_head, const float* gates, std::int64_t ldg) {
  for (std::int64_t r = 0; r < rows; ++r) {
    for (std::int64_t h = 0; h < heads; ++h) {
      float* v = o + r * ldo + h * dim_head;
      const float g = gates[r * ldg + h];
      for (std::int64_t j = 0; j < dim_head; ++j) v[j] *= g;
    }
  }
}

}  // namespace ovri::quib::music::tessel::engine::cpu
