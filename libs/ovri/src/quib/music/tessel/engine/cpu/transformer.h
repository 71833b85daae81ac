#pragma once
// The transformer of the band-split networks on the CPU: each block is a
// pre-norm attention (rotary embedding, per-head sigmoid gates, residual) and
// a pre-norm GELU feed-forward (residual). Every sequence is worked through by
// one thread from norm to residual, so its intermediates stay in the caches.

#include <cstdint>
#include <span>

#include "quib/music/tessel/engine/cpu/row_ops.h"

namespace ovri::quib::music::tessel::engine::cpu {

struct AttentionWeights {
  RmsNormParams norm;
  const float* to_qkv = nullptr;      // [3 * heads * dim_head, d]
  const float* to_gates = nullptr;    // [heads, d]
  const float* gates_bias = nullptr;  // [heads]
  const float* to_out = nullptr;      // [d, heads * dim_head]
  const float* freqs = nullptr;       // [dim_head / 2] rotary frequencies
  std::int64_t heads = 0;
  std::int64_t dim_head = 0;  // even
  float score_scale = 1.0f;   // multiplies every q . k
  bool gate = true;           // apply the gates (their logits are computed either way)
};

struct FeedForwardWeights {
  RmsNormParams norm;
  const float* linear_in = nullptr;   // [hidden, d]
  const float* bias_in = nullptr;     // [hidden]
  const float* linear_out = nullptr;  // [d, hidden]
  const float* bias_out = nullptr;    // [d]
  std::int64_t hidden = 0;
};

struct BlockWeights {
  AttentionWeights attention;
  FeedForwardWeights feed_forward;
};

// Where the tokens of each sequence sit in the activation: token p of sequence
// s is row s * sequence_step + p * token_step.
struct SequenceLayout {
  std::int64_t count = 0;
  std::int64_t length = 0;
  std::int64_t sequence_step = 0;
  std::int64_t token_step = 0;
};

// Sums over the first block's attention for one-time diagnostics: the gate
// logits (before the sigmoid) and the block input against the attention
// output (before the residual).
struct AttentionStats {
  float gate_min = 0.0f;
  float gate_max = 0.0f;
  double gate_sum = 0.0;
  std::int64_t gate_count = 0;
  double input_sq = 0.0;
  double output_sq = 0.0;
  double dot = 0.0;
  std::int64_t count = 0;
};

// Runs `blocks` in order over every sequence of x (rows of d floats), in
// place. With `first_block_stats`, fills it for blocks[0].
void run_transformer(std::span<const BlockWeights> blocks, float* x, std::int64_t d, const SequenceLayout& layout,
                     AttentionStats* first_block_stats = nullptr);

// The rotary tables of one frequency list: rows 0 .. length - 1, entry i the
// cos (sin) of the 32-bit float angle position * freqs[i].
void rotary_tables(const float* freqs, std::int64_t pairs, std::int64_t length, float* cos_table, float* sin_table);

}  // namespace ovri::quib::music::tessel::engine::cpu
