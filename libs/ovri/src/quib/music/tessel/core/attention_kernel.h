#pragma once
// Fused softmax attention on the CPU: each block of query rows computes its
// scores, softmax and weighted values in a cache-resident scratch buffer, so the
// full (sequences x heads x N x N) score tensor never exists.

#include <cstdint>

namespace ovri::quib::music::tessel::core {

// True when the fused kernel handles this head width.
bool fused_attention_supported(std::int64_t dim_head);

// q, v: (S, N, Dh) contiguous; kt: (S, Dh, padded_n) contiguous with
// padded_n = round_up(N, 16) and zero padding; out: (S, N, Dh).
// out = softmax(q k^T / divisor) v per sequence s. Runs on libtorch's
// intra-op pool.
void fused_attention(const float* q, const float* kt, const float* v, float* out, std::int64_t sequences,
                     std::int64_t n, std::int64_t padded_n, std::int64_t dim_head, float divisor);

inline std::int64_t attention_padded_length(std::int64_t n) { return (n + 15) / 16 * 16; }

}  // namespace ovri::quib::music::tessel::core
