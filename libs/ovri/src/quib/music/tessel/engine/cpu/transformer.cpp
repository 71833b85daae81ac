/*
 * Runs a stack of transformer blocks over many independent sequences, in place. run_transformer()
 * groups sequences into tasks, and each task takes its sequences through all blocks before it
 * ends, so tasks share only read-only weights and rotary tables. Sequences that are not contiguous
 * in x are copied into a worker's buffer first and copied back afterwards. run_block() then does
 * attention and feed-forward on contiguous rows, using the worker's scratch buffers. Statistics
 * are gathered per task and merged after the parallel part.
 */
#include "quib/music/tessel/engine/cpu/transformer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "quib/music/tessel/engine/cpu/attention.h"
#include "quib/music/tessel/engine/cpu/gemm.h"
#include "quib/music/tessel/engine/cpu/parallel.h"
#include "quib/music/tessel/engine/cpu/scratch.h"
#include "quib/music/tessel/engine/cpu/threads.h"

namespace ovri::quib::music::tessel::engine::cpu {

namespace {

// Rows of a task: whole sequences, at least this many rows where they are short.
constexpr std::int64_t kTaskRows = 256;
// Rows of the feed-forward's hidden activation held at once.
constexpr std::int64_t kFeedForwardRows = 128;

// Tables of one block, length * (dim_head / 2) values each; built before the parallel loop and
// only read inside it.
struct Rotary {
  std::vector<float> cos, sin;
};

// Scratch of one thread, sized for the largest task.
struct Workspace {
  // Null until the worker's first task; the Scratch members below own the memory these point to.
  float *x = nullptr, *h = nullptr, *qkv = nullptr, *gates = nullptr, *o = nullptr, *scores = nullptr,
        *hidden = nullptr, *ff_out = nullptr;
  Scratch x_mem, h_mem, qkv_mem, gates_mem, o_mem, scores_mem, hidden_mem, ff_out_mem;
};

// Expects the raw logits, so it has to run before the sigmoid overwrites them in place.
void gather_gate_stats(AttentionStats& s, const float* gates, std::int64_t values) {
  for (std::int64_t i = 0; i < values; ++i) {
    s.gate_min = std::min(s.gate_min, gates[i]);
    s.gate_max = std::max(s.gate_max, gates[i]);
    s.gate_sum += gates[i];
  }
  s.gate_count += values;
}

void gather_residual_stats(AttentionStats& s, const float* x, const float* out, std::int64_t values) {
  for (std::int64_t i = 0; i < values; ++i) {
    s.input_sq += static_cast<double>(x[i]) * x[i];
    s.output_sq += static_cast<double>(out[i]) * out[i];
    s.dot += static_cast<double>(x[i]) * out[i];
  }
  s.count += values;
}

// One block over `sequences` whole sequences of `length` tokens, contiguous in
// x (rows of d floats).
void run_block(const BlockWeights& block, const Rotary& rotary, float* x, std::int64_t d, std::int64_t sequences,
               std::int64_t length, Workspace& w, AttentionStats* stats) {
  const auto& a = block.attention;
  const std::int64_t rows = sequences * length;
  const std::int64_t inner = a.heads * a.dim_head;
  // A row holds three parts of `inner` floats side by side. With 8 heads of 64, inner is 512 and a
  // row 1536 floats, the second part starting at 512.
  const std::int64_t ld_qkv = 3 * inner;

  // The normed copy goes to w.h, leaving x untouched for the residual.
  rms_norm_rows(a.norm, x, d, w.h, d, rows, d);
  gemm(rows, ld_qkv, d, 1.0f, w.h, d, a.to_qkv, d, true, 0.0f, w.qkv, ld_qkv);
  // One call per sequence, so that positions do not run on from one sequence into the next. The
  // third part of each row is not rotated.
  for (std::int64_t s = 0; s < sequences; ++s) {
    float* q = w.qkv + s * length * ld_qkv;
    rotary_rows(q, ld_qkv, length, 0, a.heads, a.dim_head, rotary.cos.data(), rotary.sin.data());
    rotary_rows(q + inner, ld_qkv, length, 0, a.heads, a.dim_head, rotary.cos.data(), rotary.sin.data());
  }
  // Reads w.h, so it must come before w.h is reused for the output below.
  gemm(rows, a.heads, d, 1.0f, w.h, d, a.to_gates, d, true, 0.0f, w.gates, a.heads);
  add_bias_rows(w.gates, a.heads, rows, a.heads, a.gates_bias);
  if (stats) gather_gate_stats(*stats, w.gates, rows * a.heads);
  for (std::int64_t s = 0; s < sequences; ++s) {
    attention(w.qkv + s * length * ld_qkv, ld_qkv, length, a.heads, a.dim_head, a.score_scale, w.o + s * length * inner,
              inner, w.scores);
  }
  float* out = w.h;  // the normed input is no longer needed
  if (a.gate) {
    bias_sigmoid_rows(w.gates, a.heads, rows, a.heads, nullptr);
    scale_heads(w.o, inner, rows, a.heads, a.dim_head, w.gates, a.heads);
  }
  gemm(rows, d, inner, 1.0f, w.o, inner, a.to_out, inner, true, 0.0f, out, d);
  // Has to come before add_rows, which changes x, the block input measured here.
  if (stats) gather_residual_stats(*stats, x, out, rows * d);
  add_rows(x, d, out, d, rows, d, nullptr);

  const auto& f = block.feed_forward;
  // The feed-forward treats each row on its own, so slices may cut through a sequence: 300 rows go
  // as 128, 128 and 44. This keeps w.hidden small however large the task is.
  for (std::int64_t r = 0; r < rows; r += kFeedForwardRows) {
    const std::int64_t n = std::min(kFeedForwardRows, rows - r);
    float* xr = x + r * d;
    rms_norm_rows(f.norm, xr, d, w.ff_out, d, n, d);
    gemm(n, f.hidden, d, 1.0f, w.ff_out, d, f.linear_in, d, true, 0.0f, w.hidden, f.hidden);
    bias_gelu_rows(w.hidden, f.hidden, n, f.hidden, f.bias_in);
    // w.ff_out held the normed input until now; it can be overwritten because this product reads
    // only w.hidden.
    gemm(n, d, f.hidden, 1.0f, w.hidden, f.hidden, f.linear_out, f.hidden, true, 0.0f, w.ff_out, d);
    add_rows(xr, d, w.ff_out, d, n, d, f.bias_out);
  }
}

}  // namespace

void rotary_tables(const float* freqs, std::int64_t pairs, std::int64_t length, float* cos_table, float* sin_table) {
  for (std::int64_t p = 0; p < length; ++p) {
    for (std::int64_t i = 0; i < pairs; ++i) {
      // The product is rounded to float before the double-precision cos and sin; computing it in
      // double would change the table values, more so at large positions.
      const float angle = static_cast<float>(p) * freqs[i];
      cos_table[p * pairs + i] = static_cast<float>(std::cos(static_cast<double>(angle)));
      sin_table[p * pairs + i] = static_cast<float>(std::sin(static_cast<double>(angle)));
    }
  }
}

void run_transformer(std::span<const BlockWeights> blocks, float* x, std::int64_t d, const SequenceLayout& layout,
                     AttentionStats* first_block_stats) {
  // Also guards the divisions by length and the clamp below, which needs count to be at least 1.
  // The statistics are left as they were.
  if (blocks.empty() || layout.count == 0 || layout.length == 0) return;
  const std::int64_t length = layout.length;
  // Rounds up to whole sequences: length 100 gives 3 sequences (300 rows), length 1000 gives 1.
  // With 10 sequences and 3 per task there are 4 tasks, the last holding one.
  const std::int64_t per_task = std::clamp<std::int64_t>((kTaskRows + length - 1) / length, 1, layout.count);
  const std::int64_t tasks = (layout.count + per_task - 1) / per_task;
  const std::int64_t rows = per_task * length;
  // True when tokens follow one another and sequences lie back to back, so a task can work
  // directly in x.
  const bool in_place = layout.token_step == 1 && layout.sequence_step == length;

  std::vector<Rotary> rotary(blocks.size());
  std::int64_t max_inner = 0, max_heads = 0, max_hidden = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const auto& a = blocks[b].attention;
    const std::int64_t pairs = a.dim_head / 2;
    rotary[b].cos.resize(static_cast<std::size_t>(length * pairs));
    rotary[b].sin.resize(static_cast<std::size_t>(length * pairs));
    rotary_tables(a.freqs, pairs, length, rotary[b].cos.data(), rotary[b].sin.data());
    // The largest sizes over all blocks, so that one workspace serves every block.
    max_inner = std::max(max_inner, a.heads * a.dim_head);
    max_heads = std::max(max_heads, a.heads);
    max_hidden = std::max(max_hidden, blocks[b].feed_forward.hidden);
  }

  // The full count, which team_threads() never exceeds, so a smaller planned team also finds its
  // workspaces.
  const int workers = compute_threads();
  std::vector<Workspace> spaces(static_cast<std::size_t>(workers));
  // One entry per task rather than per block of memory shared by threads, so no locking is needed.
  std::vector<AttentionStats> task_stats(first_block_stats ? static_cast<std::size_t>(tasks) : 0);
  for (auto& s : task_stats) {
    // Start values that any finite logit replaces; the zero defaults would hide a minimum above 0
    // or a maximum below it.
    s.gate_min = std::numeric_limits<float>::max();
    s.gate_max = -std::numeric_limits<float>::max();
  }

  parallel_for(tasks, [&](std::int64_t task, int worker) {
    Workspace& w = spaces[static_cast<std::size_t>(worker)];
    // Allocated on the worker's first task and kept for its later ones. Sizes follow a full task,
    // so the shorter last task fits too.
    if (w.h == nullptr) {
      const auto n = [](std::int64_t v) { return static_cast<std::size_t>(v); };
      if (!in_place) w.x = w.x_mem.get(n(rows * d));
      w.h = w.h_mem.get(n(rows * d));
      w.qkv = w.qkv_mem.get(n(rows * 3 * max_inner));
      w.gates = w.gates_mem.get(n(rows * max_heads));
      w.o = w.o_mem.get(n(rows * max_inner));
      w.scores = w.scores_mem.get(n(attention_scratch_floats(length)));
      w.hidden = w.hidden_mem.get(n(kFeedForwardRows * max_hidden));
      w.ff_out = w.ff_out_mem.get(n(kFeedForwardRows * d));
    }
    const std::int64_t first = task * per_task;
    const std::int64_t count = std::min(per_task, layout.count - first);
    float* seq = nullptr;
    if (in_place) {
      seq = x + first * length * d;
    } else {
      seq = w.x;
      // Gathers scattered tokens into contiguous rows. With sequence_step 1 and token_step 60,
      // token 3 of sequence 2 comes from row 2 + 180 = 182.
      for (std::int64_t s = 0; s < count; ++s)
        for (std::int64_t p = 0; p < length; ++p)
          std::memcpy(seq + (s * length + p) * d, x + ((first + s) * layout.sequence_step + p * layout.token_step) * d,
                      sizeof(float) * static_cast<std::size_t>(d));
    }
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      AttentionStats* stats = (b == 0 && first_block_stats) ? &task_stats[static_cast<std::size_t>(task)] : nullptr;
      run_block(blocks[b], rotary[b], seq, d, count, length, w, stats);
    }
    if (!in_place) {
      // The same index mapping in reverse; tasks cover different sequences and so write different
      // rows.
      for (std::int64_t s = 0; s < count; ++s)
        for (std::int64_t p = 0; p < length; ++p)
          std::memcpy(x + ((first + s) * layout.sequence_step + p * layout.token_step) * d, seq + (s * length + p) * d,
                      sizeof(float) * static_cast<std::size_t>(d));
    }
  });

  if (first_block_stats) {
    AttentionStats total;
    total.gate_min = std::numeric_limits<float>::max();
    total.gate_max = -std::numeric_limits<float>::max();
    // Merged in task order, so the floating-point sums do not depend on which worker ran which
    // task.
    for (const auto& s : task_stats) {
      total.gate_min = std::min(total.gate_min, s.gate_min);
      total.gate_max = std::max(total.gate_max, s.gate_max);
      total.gate_sum += s.gate_sum;
      total.gate_count += s.gate_count;
      total.input_sq += s.input_sq;
      total.output_sq += s.output_sq;
      total.dot += s.dot;
      total.count += s.count;
    }
    *first_block_stats = total;
  }
}

}  // namespace ovri::quib::music::tessel::engine::cpu
