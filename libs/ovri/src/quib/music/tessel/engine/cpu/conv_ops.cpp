#include "quib/music/tessel/engine/cpu/conv_ops.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "quib/music/tessel/engine/cpu/gemm.h"
#include "quib/music/tessel/engine/cpu/parallel.h"
#include "quib/music/tessel/engine/cpu/plane_ops.h"
#include "quib/music/tessel/engine/cpu/threads.h"

namespace ovri::quib::music::tessel::engine::cpu {

namespace {

// Floats of one thread's tile buffer: the unfolded input of a tile stays in
// the processor's caches while its product runs.
constexpr std::int64_t kTileFloats = std::int64_t{1} << 19;

// Output positions per tile when a position takes `rows` floats of the buffer:
// a multiple of 16 where it can be, at least 16, at most every position.
std::int64_t tile_positions(std::int64_t rows, std::int64_t positions) {
  std::int64_t n = std::max<std::int64_t>(16, kTileFloats / std::max<std::int64_t>(rows, 1) / 16 * 16);
  return std::min(n, positions);
}

// One buffer per worker of a parallel loop, allocated by the worker on first use.
class TileBuffers {
 public:
  explicit TileBuffers(std::int64_t floats) : floats_(floats), buffers_(static_cast<std::size_t>(compute_threads())) {}
  float* get(int worker) {
    auto& b = buffers_.at(static_cast<std::size_t>(worker));
    if (!b) b.reset(new float[static_cast<std::size_t>(floats_)]);
    return b.get();
  }

 private:
  std::int64_t floats_;
  std::vector<std::unique_ptr<float[]>> buffers_;
};

// The unfolded input of output positions [p0, p0 + n): row (c, a, b) holds
// x[c][i * stride_h + a - pad_h][j * stride_w + b - pad_w] for each position
// (i, j), zero outside the image. With `pre`, the input values are mapped once
// per kernel row into `mapped` (width floats) and read from there.
void unfold_tile(const ConvShape& s, const float* x, const ChannelGelu* pre, std::int64_t p0, std::int64_t n,
                 float* col, float* mapped) {
  const std::int64_t ow = s.out_width(), plane = s.height * s.width;
  for (std::int64_t c = 0; c < s.in_channels; ++c) {
    for (std::int64_t a = 0; a < s.kernel_h; ++a) {
      float* dst = col + (c * s.kernel_h + a) * s.kernel_w * n;
      for (std::int64_t done = 0; done < n;) {
        const std::int64_t p = p0 + done, i = p / ow, j0 = p % ow;
        const std::int64_t seg = std::min(n - done, ow - j0);
        const std::int64_t first = done;
        done += seg;
        const std::int64_t row = i * s.stride_h + a - s.pad_h;
        if (row < 0 || row >= s.height) {
          for (std::int64_t b = 0; b < s.kernel_w; ++b) std::fill_n(dst + b * n + first, seg, 0.0f);
          continue;
        }
        const float* src = x + c * plane + row * s.width;
        if (pre != nullptr) {
          // The columns this segment reads, for every kernel column.
          const std::int64_t from = std::max<std::int64_t>(0, j0 * s.stride_w - s.pad_w);
          const std::int64_t to = std::min(s.width, (j0 + seg - 1) * s.stride_w + s.kernel_w - s.pad_w);
          if (to > from) affine_gelu(src + from, mapped + from, to - from, pre->scale[c], pre->shift[c]);
          src = mapped;
        }
        for (std::int64_t b = 0; b < s.kernel_w; ++b) {
          float* out = dst + b * n + first;
          const auto column = [&](std::int64_t q) { return (j0 + q) * s.stride_w + b - s.pad_w; };
          std::int64_t lo = 0, hi = seg;
          while (lo < hi && column(lo) < 0) out[lo++] = 0.0f;
          while (hi > lo && column(hi - 1) >= s.width) out[--hi] = 0.0f;
          if (s.stride_w == 1) {
            if (hi > lo) std::memcpy(out + lo, src + column(lo), static_cast<std::size_t>(hi - lo) * sizeof(float));
          } else {
            for (std::int64_t q = lo; q < hi; ++q) out[q] = src[column(q)];
          }
        }
      }
    }
  }
}

// body(p0, count, buffer) for tiles [p0, p0 + count) of the positions, run in
// parallel, each with a buffer of `rows` floats per position of its worker's
// own; `work` is the floats a tile's task passes over per position.
template <class Body>
void for_each_tile(std::int64_t positions, std::int64_t rows, std::int64_t work, const Body& body) {
  const std::int64_t n = tile_positions(rows, positions);
  const std::int64_t tiles = (positions + n - 1) / n;
  TileBuffers buffers(rows * n);
  parallel_for(
      tiles,
      [&](std::int64_t task, int worker) {
        const std::int64_t p0 = task * n;
        body(p0, std::min(n, positions - p0), buffers.get(worker));
      },
      work * n);
}

// Splits of the output channels so that a small image still gives the team
// enough tasks (each split unfolds its tile again).
std::int64_t channel_splits(std::int64_t tiles, std::int64_t out_channels) {
  std::int64_t splits = 1;
  while (tiles * splits < 2 * team_threads() && out_channels / (2 * splits) >= 32) splits *= 2;
  return splits;
}

}  // namespace

void conv2d_planes(const ConvShape& s, const float* x, const float* weight, float beta, float* y,
                   const ChannelGelu* pre, std::int64_t weight_ld) {
  const std::int64_t positions = s.out_height() * s.out_width();
  const std::int64_t depth = s.in_channels * s.kernel_h * s.kernel_w;
  const std::int64_t ld = weight_ld > 0 ? weight_ld : depth;
  if (positions <= 0 || s.out_channels <= 0) return;
  if (pre == nullptr && s.kernel_h == 1 && s.kernel_w == 1 && s.stride_h == 1 && s.stride_w == 1 && s.pad_h == 0 &&
      s.pad_w == 0) {
    // A pointwise convolution is one product over the planes as they are.
    gemm(s.out_channels, positions, s.in_channels, 1.0f, weight, ld, x, positions, false, beta, y, positions);
    return;
  }
  const std::int64_t n = tile_positions(depth, positions);
  const std::int64_t tiles = (positions + n - 1) / n;
  const std::int64_t splits = channel_splits(tiles, s.out_channels);
  const std::int64_t per_split = (s.out_channels + splits - 1) / splits;
  TileBuffers buffers(depth * n + (pre != nullptr ? s.width : 0));
  parallel_for(
      tiles * splits,
      [&](std::int64_t task, int worker) {
        const std::int64_t p0 = (task / splits) * n, count = std::min(n, positions - p0);
        const std::int64_t o0 = (task % splits) * per_split, outs = std::min(per_split, s.out_channels - o0);
        if (outs <= 0) return;
        float* col = buffers.get(worker);
        unfold_tile(s, x, pre, p0, count, col, col + depth * n);
        gemm(outs, count, depth, 1.0f, weight + o0 * ld, ld, col, count, false, beta, y + o0 * positions + p0,
             positions);
      },
      depth * n);
}

void pointwise_conv_over(float* a, std::int64_t a_channels, const float* b, std::int64_t b_channels,
                         std::int64_t positions, const float* weight, std::int64_t out_channels) {
  if (positions <= 0 || out_channels <= 0) return;
  const std::int64_t ld = a_channels + b_channels;
  // A tile reads its own positions of a before it writes them; no other tile
  // reads them.
  for_each_tile(positions, out_channels, ld + out_channels, [&](std::int64_t p0, std::int64_t count, float* out) {
    gemm(out_channels, count, a_channels, 1.0f, weight, ld, a + p0, positions, false, 0.0f, out, count);
    gemm(out_channels, count, b_channels, 1.0f, weight + a_channels, ld, b + p0, positions, false, 1.0f, out, count);
    for (std::int64_t o = 0; o < out_channels; ++o) {
      std::memcpy(a + o * positions + p0, out + o * count, static_cast<std::size_t>(count) * sizeof(float));
    }
  });
}

void conv_transpose2d_planes(const ConvShape& s, const float* x, const float* weight, float* y) {
  const std::int64_t positions = s.height * s.width;
  const std::int64_t patch = s.kernel_h * s.kernel_w, rows = s.out_channels * patch;
  if (positions <= 0 || rows <= 0) return;
  // The weight as [out_channels x kh x kw] rows over the input channels.
  std::vector<float> w(static_cast<std::size_t>(rows * s.in_channels));
  for (std::int64_t c = 0; c < s.in_channels; ++c) {
    for (std::int64_t r = 0; r < rows; ++r) w[static_cast<std::size_t>(r * s.in_channels + c)] = weight[c * rows + r];
  }
  const std::int64_t out_w = s.width * s.kernel_w, out_plane = s.height * s.kernel_h * out_w;
  for_each_tile(positions, rows, rows, [&](std::int64_t p0, std::int64_t count, float* patches) {
    gemm(rows, count, s.in_channels, 1.0f, w.data(), s.in_channels, x + p0, positions, false, 0.0f, patches, count);
    for (std::int64_t r = 0; r < rows; ++r) {
      const std::int64_t o = r / patch, a = (r % patch) / s.kernel_w, b = r % s.kernel_w;
      const float* src = patches + r * count;
      float* dst = y + o * out_plane;
      for (std::int64_t q = 0; q < count; ++q) {
        const std::int64_t p = p0 + q, i = p / s.width, j = p % s.width;
        dst[(i * s.kernel_h + a) * out_w + j * s.kernel_w + b] = src[q];
      }
    }
  });
}

}  // namespace ovri::quib::music::tessel::engine::cpu
