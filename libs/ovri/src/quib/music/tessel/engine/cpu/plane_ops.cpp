/*
 * Normalises planes in two stages: one kernel gathers a plane's mean and variance, which are
 * folded with the channel's weight and bias into a single scale and shift, and a second kernel
 * applies that map, with GELU if asked. Callers can run both stages at once, or take only the
 * scales and shifts and apply them later. Planes share no state, so parallel_for may run them in
 * any order.
 */
#include "quib/music/tessel/engine/cpu/plane_ops.h"

#include <cmath>

#include "quib/music/tessel/engine/cpu/parallel.h"
#include "quib/music/tessel/engine/cpu/vector_math.h"

#define OVRI_CPU_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

namespace ovri::quib::music::tessel::engine::cpu {

namespace {

// 128 bytes hold 16 doubles, one for each float lane, as __builtin_convertvector needs equal lane
// counts.
typedef double D16 __attribute__((vector_size(128)));

double dsum(D16 v) {
  double s = 0;
  for (int j = 0; j < kLanes; ++j) s += v[j];
  return s;
}

// Mean and biased variance of one plane, summed in double precision.
OVRI_CPU_CLONES void plane_moments(const float* x, std::int64_t n, double& mean, double& var) {
  D16 acc = {};
  std::int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) acc += __builtin_convertvector(load(x + i), D16);
  double sum = dsum(acc);
  for (; i < n; ++i) sum += x[i];
  mean = sum / static_cast<double>(n);
  // The second pass sums squared distances from the finished mean, which avoids the cancellation
  // of subtracting two large sums. n must be positive, since both results divide by it.
  const D16 m = D16{} + mean;
  acc = D16{};
  for (i = 0; i + kLanes <= n; i += kLanes) {
    const D16 d = __builtin_convertvector(load(x + i), D16) - m;
    acc += d * d;
  }
  double sq = dsum(acc);
  for (; i < n; ++i) sq += (x[i] - mean) * (x[i] - mean);
  var = sq / static_cast<double>(n);
}

OVRI_CPU_CLONES void plane_apply(const float* x, float* y, std::int64_t n, float alpha, float beta, bool gelu) {
  const V16 a = splat(alpha), b = splat(beta);
  std::int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const V16 v = load(x + i) * a + b;
    store(y + i, gelu ? vgelu(v) : v);
  }
  // The tail goes through the same vector GELU as the full blocks, with only `rest` lanes loaded
  // and stored.
  if (i < n) {
    const int rest = static_cast<int>(n - i);
    const V16 v = load_part(x + i, rest, 0.0f) * a + b;
    store_part(y + i, gelu ? vgelu(v) : v, rest);
  }
}

}  // namespace

namespace {

struct Affine {
  float scale, shift;
};

// Expands the normalisation to x * scale + shift. With mean 2, var 4, eps 0, weight 3 and bias 1,
// scale is 1.5 and shift is -2, so x = 4 gives 4, as (4 - 2) / 2 * 3 + 1 does. A positive eps
// keeps a constant plane finite.
Affine plane_affine(const float* in, std::int64_t plane_size, float weight, float bias, double eps) {
  double mean = 0, var = 0;
  plane_moments(in, plane_size, mean, var);
  const double invstd = 1.0 / std::sqrt(var + eps);
  return {static_cast<float>(weight * invstd), static_cast<float>(bias - mean * weight * invstd)};
}

}  // namespace

void instance_norm_planes(const float* x, float* y, std::int64_t batch, std::int64_t channels, std::int64_t plane_size,
                          const float* weight, const float* bias, double eps, bool gelu) {
  const auto one_plane = [&](std::int64_t plane, int) {
    const float* in = x + plane * plane_size;
    // Planes are numbered across the batch: with 3 channels, plane 4 is channel 1 of the second
    // item.
    const std::int64_t c = plane % channels;
    const Affine a = plane_affine(in, plane_size, weight[c], bias[c], eps);
    plane_apply(in, y + plane * plane_size, plane_size, a.scale, a.shift, gelu);
  };
  // A plane is passed over three times (two reads and a write).
  parallel_for(batch * channels, one_plane, 3 * plane_size);
}

// scale and shift need batch * channels entries, one per plane rather than per channel.
void instance_norm_affine(const float* x, std::int64_t batch, std::int64_t channels, std::int64_t plane_size,
                          const float* weight, const float* bias, double eps, float* scale, float* shift) {
  const auto one_plane = [&](std::int64_t plane, int) {
    const std::int64_t c = plane % channels;
    const Affine a = plane_affine(x + plane * plane_size, plane_size, weight[c], bias[c], eps);
    scale[plane] = a.scale;
    shift[plane] = a.shift;
  };
  parallel_for(batch * channels, one_plane, 2 * plane_size);
}

void affine_gelu(const float* x, float* y, std::int64_t n, float scale, float shift) {
  plane_apply(x, y, n, scale, shift, /*gelu=*/true);
}

}  // namespace ovri::quib::music::tessel::engine::cpu
