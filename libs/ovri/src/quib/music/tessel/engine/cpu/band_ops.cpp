/*
 * Runs the band split, the mask MLPs and a row-wise RMS norm as parallel loops over raw float
 * arrays. The first two make one task per band, or per MLP, and block of up to kFrames frames.
 * Workers keep their own scratch buffers, and band split tasks write separate parts of the output,
 * so they need no locking.
 */
#include "quib/music/tessel/engine/cpu/band_ops.h"

#include <algorithm>

#include "quib/music/tessel/engine/cpu/gemm.h"
#include "quib/music/tessel/engine/cpu/parallel.h"
#include "quib/music/tessel/engine/cpu/scratch.h"
#include "quib/music/tessel/engine/cpu/threads.h"

namespace ovri::quib::music::tessel::engine::cpu {

namespace {

// Frames of one task.
constexpr std::int64_t kFrames = 128;

std::size_t size(std::int64_t v) { return static_cast<std::size_t>(v); }

}  // namespace

void band_split(std::span<const BandLinear> bands, const float* input, std::int64_t ld_in, std::int64_t frames,
                std::int64_t d, float* out) {
  const auto count = static_cast<std::int64_t>(bands.size());
  const std::int64_t blocks = (frames + kFrames - 1) / kFrames;
  std::int64_t widest = 0;
  // The widest band sizes the scratch, so one buffer fits whichever band a worker picks up.
  for (const auto& b : bands) widest = std::max(widest, b.width);
  std::vector<Scratch> scratch(size(compute_threads()));
  parallel_for(count * blocks, [&](std::int64_t task, int worker) {
    float* normed = scratch[size(worker)].get(size(kFrames * widest));
    const auto& band = bands[size(task / blocks)];
    // With 300 frames there are 3 blocks, so task 4 is band 1, frames 128 to 255.
    const std::int64_t b = task / blocks;
    const std::int64_t t0 = (task % blocks) * kFrames;
    const std::int64_t n = std::min(kFrames, frames - t0);
    rms_norm_rows(band.norm, input + t0 * ld_in + band.offset, ld_in, normed, band.width, n, band.width);
    // Rows of one band lie count * d floats apart, with the other bands' rows between them.
    float* c = out + (t0 * count + b) * d;
    gemm(n, d, band.width, 1.0f, normed, band.width, band.weight, band.width, true, 0.0f, c, count * d);
    add_bias_rows(c, count * d, n, d, band.bias);
  });
}

void mask_estimators(std::span<const BandMlp> mlps, const float* h, std::int64_t frames, std::int64_t bands,
                     std::int64_t d, std::int64_t ld_out) {
  const std::int64_t blocks = (frames + kFrames - 1) / kFrames;
  std::int64_t widest = 0;
  for (const auto& m : mlps)
    for (const auto& l : m.layers) widest = std::max(widest, l.out);
  // Two buffers per worker, because a layer's product cannot overwrite the input it is still
  // reading.
  std::vector<Scratch> scratch(2 * size(compute_threads()));
  parallel_for(static_cast<std::int64_t>(mlps.size()) * blocks, [&](std::int64_t task, int worker) {
    const auto& mlp = mlps[size(task / blocks)];
    const std::int64_t t0 = (task % blocks) * kFrames;
    const std::int64_t n = std::min(kFrames, frames - t0);
    const float* in = h + (t0 * bands + mlp.band) * d;
    std::int64_t ld = bands * d;
    float* cur = scratch[2 * size(worker)].get(size(kFrames * widest));
    float* next = scratch[2 * size(worker) + 1].get(size(kFrames * widest));
    for (std::size_t i = 0; i < mlp.layers.size(); ++i) {
      const auto& l = mlp.layers[i];
      // Stacked weights may be stored [in, out]; the flag selects both the row stride and whether
      // the product transposes them.
      gemm(n, l.out, l.in, 1.0f, in, ld, l.weight, l.out_by_in ? l.in : l.out, l.out_by_in, 0.0f, cur, l.out);
      if (i + 1 < mlp.layers.size()) {
        bias_tanh_rows(cur, l.out, n, l.out, l.bias);
      } else {
        add_bias_rows(cur, l.out, n, l.out, l.bias);
      }
      in = cur;
      ld = l.out;
      // After the swap, in still points at the result just written and cur at the free buffer.
      // Only the first layer reads h directly, with its wider row stride.
      std::swap(cur, next);
    }
    // The last layer must give 2 * half columns, the values and their gates.
    glu_rows(in, ld, n, mlp.half, mlp.out + t0 * ld_out, ld_out);
  });
}

void rms_norm_all(const RmsNormParams& params, float* x, std::int64_t rows, std::int64_t d) {
  const std::int64_t per_task = 512;
  parallel_for((rows + per_task - 1) / per_task, [&](std::int64_t task, int) {
    const std::int64_t r0 = task * per_task;
    const std::int64_t n = std::min(per_task, rows - r0);
    // Input and output are the same rows, and no two tasks share a row.
    rms_norm_rows(params, x + r0 * d, d, x + r0 * d, d, n, d);
  });
}

}  // namespace ovri::quib::music::tessel::engine::cpu
