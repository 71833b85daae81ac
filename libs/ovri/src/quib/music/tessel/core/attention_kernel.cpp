/*
 * Computes softmax(q k^T / divisor) v for many independent sequences without ever storing a full
 * score matrix. fused_attention splits the query rows into parallel blocks and walks each block in
 * tiles of up to four rows. For each tile, score_tile fills a scratch buffer, softmax_rows
 * normalises it in place and value_tile turns it into output rows. Queries and values are stored
 * row by row, but keys are transposed, so that one load covers eight keys. Tasks write separate
 * output rows and need no locking.
 */
#include "quib/music/tessel/core/attention_kernel.h"

#include <ATen/Parallel.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

namespace ovri::quib::music::tessel::core {

namespace {

typedef float v8f __attribute__((vector_size(32)));
typedef std::int32_t v8i __attribute__((vector_size(32)));

constexpr std::int64_t kRows = 4;  // query rows per micro-tile

// memcpy allows pointers that are not aligned to 32 bytes.
inline v8f load(const float* p) {
  v8f v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}
inline void store(float* p, v8f v) { std::memcpy(p, &v, sizeof(v)); }
inline v8f splat(float x) { return v8f{x, x, x, x, x, x, x, x}; }

// exp(x) for x <= 0 in single precision (a Cephes-style polynomial, a few ulp).
inline v8f exp_nonpositive(v8f x) {
  // The clamp keeps the exponent in the normal range: -87 leads to a power of -126, whose biased
  // exponent is 1, the smallest a normal float can have.
  x = x < splat(-87.0f) ? splat(-87.0f) : x;
  v8f fx = x * splat(1.44269504088896341f) + splat(0.5f);
  v8i ti = __builtin_convertvector(fx, v8i);
  v8f tf = __builtin_convertvector(ti, v8f);
  // The conversion truncates towards zero, so negative values need a correction: x = -1 gives fx
  // of about -0.94, truncated to 0 and then lowered to -1.
  tf = tf > fx ? tf - splat(1.0f) : tf;  // floor
  ti = __builtin_convertvector(tf, v8i);
  // ln 2 is subtracted in two parts, a short one and a small correction, to lose less precision.
  // For x = -1 this leaves about -0.307.
  x = x - tf * splat(0.693359375f) - tf * splat(-2.12194440e-4f);
  const v8f z = x * x;
  v8f y = splat(1.9875691500e-4f);
  y = y * x + splat(1.3981999507e-3f);
  y = y * x + splat(8.3334519073e-3f);
  y = y * x + splat(4.1665795894e-2f);
  y = y * x + splat(1.6666665459e-1f);
  y = y * x + splat(5.0000001201e-1f);
  y = y * z + x + splat(1.0f);
  // Writes the power of two straight into the float's exponent bits: -1 becomes 126, which reads
  // back as 0.5.
  const v8i bits = (ti + 127) << 23;
  v8f scale;
  std::memcpy(&scale, &bits, sizeof(scale));
  return y * scale;
}

// scores[r, j] = (q[r] . k[j]) / divisor for r < rows (<= kRows), j < padded_n.
__attribute__((target_clones("arch=haswell", "default"))) void score_tile(const float* q, const float* kt,
                                                                        float* scores, std::int64_t rows,
                                                                        std::int64_t padded_n, std::int64_t dim_head,
                                                                        float inv_divisor) {
  // Each pass loads and stores 16 key columns, so padded_n must be a multiple of 16. Columns from
  // n onwards are scored too, but the later stages ignore them.
  for (std::int64_t j = 0; j < padded_n; j += 16) {
    v8f acc[kRows][2] = {};
    for (std::int64_t d = 0; d < dim_head; ++d) {
      const float* krow = kt + d * padded_n + j;
      const v8f b0 = load(krow), b1 = load(krow + 8);
      for (std::int64_t r = 0; r < kRows; ++r) {
        // The loop keeps its fixed count of four rows; missing rows use zero instead of reading
        // past the queries.
        const v8f a = splat(r < rows ? q[r * dim_head + d] : 0.0f);
        acc[r][0] += a * b0;
        acc[r][1] += a * b1;
      }
    }
    for (std::int64_t r = 0; r < rows; ++r) {
      store(scores + r * padded_n + j, acc[r][0] * splat(inv_divisor));
      store(scores + r * padded_n + j + 8, acc[r][1] * splat(inv_divisor));
    }
  }
}

// In-place softmax over the first n values of each row.
__attribute__((target_clones("arch=haswell", "default"))) void softmax_rows(float* scores, std::int64_t rows,
                                                                          std::int64_t n, std::int64_t padded_n) {
  for (std::int64_t r = 0; r < rows; ++r) {
    float* row = scores + r * padded_n;
    float max = -std::numeric_limits<float>::infinity();
    // Subtracting the maximum makes each exponent zero or less, as exp_nonpositive requires, and
    // makes the largest term 1, so the sum cannot vanish for finite scores. Scores 1000 and 998
    // become 1 and 0.135, then about 0.88 and 0.12.
    for (std::int64_t j = 0; j < n; ++j) max = std::max(max, row[j]);
    const std::int64_t full = n / 8 * 8;
    v8f vsum = {};
    for (std::int64_t j = 0; j < full; j += 8) {
      const v8f e = exp_nonpositive(load(row + j) - splat(max));
      store(row + j, e);
      vsum += e;
    }
    float sum = 0.0f;
    for (int i = 0; i < 8; ++i) sum += vsum[i];
    if (full < n) {
      // The rest goes through a zero-filled buffer, and only its real lanes are stored and summed:
      // with n = 13 that is five, as the other three would distort the sum.
      float tail[8] = {};
      std::memcpy(tail, row + full, sizeof(float) * static_cast<std::size_t>(n - full));
      v8f e = exp_nonpositive(load(tail) - splat(max));
      for (std::int64_t i = 0; i < n - full; ++i) {
        row[full + i] = e[i];
        sum += e[i];
      }
    }
    const float inv = 1.0f / sum;
    for (std::int64_t j = 0; j < n; ++j) row[j] *= inv;
  }
}

// out[r] = sum_j a[r, j] v[j] for r < rows (<= kRows); dim_head a multiple of 32.
__attribute__((target_clones("arch=haswell", "default"))) void value_tile(const float* a, const float* v, float* out,
                                                                        std::int64_t rows, std::int64_t n,
                                                                        std::int64_t padded_n,
                                                                        std::int64_t dim_head) {
  for (std::int64_t r0 = 0; r0 < rows; r0 += 2) {
    const bool two = r0 + 1 < rows;
    const float* a0 = a + r0 * padded_n;
    // An odd last row is paired with itself; its second result is computed but not stored, so
    // nothing is written past the tile's rows.
    const float* a1 = two ? a0 + padded_n : a0;
    for (std::int64_t c = 0; c < dim_head; c += 32) {
      v8f acc0[4] = {}, acc1[4] = {};
      // Stops at n, not padded_n, because the values have no padding rows.
      for (std::int64_t j = 0; j < n; ++j) {
        const float* vr = v + j * dim_head + c;
        const v8f x0 = load(vr), x1 = load(vr + 8), x2 = load(vr + 16), x3 = load(vr + 24);
        const v8f w0 = splat(a0[j]), w1 = splat(a1[j]);
        acc0[0] += w0 * x0;
        acc0[1] += w0 * x1;
        acc0[2] += w0 * x2;
        acc0[3] += w0 * x3;
        acc1[0] += w1 * x0;
        acc1[1] += w1 * x1;
        acc1[2] += w1 * x2;
        acc1[3] += w1 * x3;
      }
      for (int i = 0; i < 4; ++i) store(out + r0 * dim_head + c + 8 * i, acc0[i]);
      if (two) {
        for (int i = 0; i < 4; ++i) store(out + (r0 + 1) * dim_head + c + 8 * i, acc1[i]);
      }
    }
  }
}

}  // namespace

// fused_attention does not test this itself. With another width, value_tile's 32-wide steps would
// run past the end of a row.
bool fused_attention_supported(std::int64_t dim_head) { return dim_head > 0 && dim_head % 32 == 0; }

void fused_attention(const float* q, const float* kt, const float* v, float* out, std::int64_t sequences,
                     std::int64_t n, std::int64_t padded_n, std::int64_t dim_head, float divisor) {
  // Query blocks of 16 rows keep a block's scores (16 x padded_n) in L2.
  constexpr std::int64_t kBlock = 16;
  // Rounds up: n = 35 gives blocks of 16, 16 and 3 rows. With n = 0 there are no tasks, so the
  // divisions by `blocks` are never reached.
  const std::int64_t blocks = (n + kBlock - 1) / kBlock;
  const float inv_divisor = 1.0f / divisor;
  // A task number encodes sequence and block: with three blocks per sequence, task 7 is sequence
  // 2, block 1, query rows 16 to 31.
  at::parallel_for(0, sequences * blocks, 1, [&](std::int64_t begin, std::int64_t end) {
    // Allocated inside the lambda so that ranges running in parallel do not share scratch space;
    // each tile overwrites the scores of the one before.
    std::vector<float> scores(static_cast<std::size_t>(kRows * padded_n));
    for (std::int64_t task = begin; task < end; ++task) {
      const std::int64_t s = task / blocks;
      const std::int64_t row_end = std::min(n, (task % blocks + 1) * kBlock);
      const float* qs = q + s * n * dim_head;
      const float* ks = kt + s * dim_head * padded_n;
      const float* vs = v + s * n * dim_head;
      float* os = out + s * n * dim_head;
      for (std::int64_t r = (task % blocks) * kBlock; r < row_end; r += kRows) {
        const std::int64_t rows = std::min(kRows, row_end - r);
        score_tile(qs + r * dim_head, ks, scores.data(), rows, padded_n, dim_head, inv_divisor);
        softmax_rows(scores.data(), rows, n, padded_n);
        value_tile(scores.data(), vs, os + r * dim_head, rows, n, padded_n, dim_head);
      }
    }
  });
}

}  // namespace ovri::quib::music::tessel::core
