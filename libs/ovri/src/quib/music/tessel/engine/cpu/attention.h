#pragma once
// Softmax attention of one sequence, all heads, from its projected queries,
// keys and values.

#include <cstdint>

namespace ovri::quib::music::tessel::engine::cpu {

// Rows of query blocks held at once by attention_scratch_floats.
inline constexpr std::int64_t kAttentionBlock = 64;

// Floats of scratch one call needs for a sequence of `length` tokens.
inline std::int64_t attention_scratch_floats(std::int64_t length) {
  return (length < kAttentionBlock ? length : kAttentionBlock) * length;
}

// qkv: `length` rows (ld_qkv apart) of queries [0, I), keys [I, 2I) and values
// [2I, 3I), I = heads * dim_head, each head-major. Writes o (`length` rows,
// ld_o apart, I columns, head-major): for every head,
// softmax(q k^T * scale) v.
void attention(const float* qkv, std::int64_t ld_qkv, std::int64_t length, std::int64_t heads, std::int64_t dim_head,
               float scale, float* o, std::int64_t ld_o, float* scratch);

}  // namespace ovri::quib::music::tessel::engine::cpu
