/*
 * Computes attention head by head on raw float rows, taking queries in blocks so that scratch
 * holds at most kAttentionBlock rows of scores. Each block is scored against all keys, normalized
 * by softmax and multiplied with the values. A sequence of 100 runs as blocks of 64 and 36.
 */
#include "quib/music/tessel/engine/cpu/attention.h"

#include <algorithm>

#include "quib/music/tessel/engine/cpu/gemm.h"
#include "quib/music/tessel/engine/cpu/row_ops.h"

namespace ovri::quib::music::tessel::engine::cpu {

void attention(const float* qkv, std::int64_t ld_qkv, std::int64_t length, std::int64_t heads, std::int64_t dim_head,
               float scale, float* o, std::int64_t ld_o, float* scratch) {
  const std::int64_t inner = heads * dim_head;
  const std::int64_t block = std::min(length, kAttentionBlock);
  for (std::int64_t h = 0; h < heads; ++h) {
    const float* q = qkv + h * dim_head;
    const float* k = q + inner;
    const float* v = k + inner;
    for (std::int64_t r = 0; r < length; r += block) {
      const std::int64_t rows = std::min(block, length - r);
      // Scores of a block of queries against every key stay in the cache.
      gemm(rows, length, dim_head, scale, q + r * ld_qkv, ld_qkv, k, ld_qkv, true, 0.0f, scratch, length);
      softmax_rows(scratch, length, rows, length);
      // The head's column offset keeps its output apart from the other heads' in the same rows.
      gemm(rows, dim_head, length, 1.0f, scratch, length, v, ld_qkv, false, 0.0f, o + r * ld_o + h * dim_head, ld_o);
    }
  }
}

}  // namespace ovri::quib::music::tessel::engine::cpu
