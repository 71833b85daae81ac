// The transformer: pre-norm attention with rotary embedding and per-head
// sigmoid gates, then a GELU feed-forward, each with a residual.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "common/log.h"
#include "ovri/quib/music/tessel/engine/bsroformer/switches.h"
#include "quib/music/tessel/engine/bsroformer/modules.h"

namespace ovri::quib::music::tessel::engine::bsroformer {
namespace {

namespace log = common::log;

// Process-wide flags that let each diagnostic be claimed once, even when several threads arrive
// together.
std::atomic<bool> gate_stats_logged{false};
std::atomic<bool> residual_stats_logged{false};

// Upper bound of attention scores held at once (floats). Sequences are taken
// in slices so that the score matrices of a slice stay near the caches instead
// of materialising B x H x N x N values.
constexpr std::int64_t kScoreBudget = 32 * 1024 * 1024;
// Limits the tokens (sequences times length) in a slice. For short sequences the score budget
// alone would admit very large slices.
constexpr std::int64_t kRowBudget = 8192;

struct Rotary {
  at::Tensor cos;  // (1, 1, N, Dh)
  at::Tensor sin;
};

Rotary rotary_table(const at::Tensor& freqs, std::int64_t n) {
  // 32-bit float angles n * freqs[i], each used for two adjacent channels.
  const at::Tensor positions =
      at::arange(n, at::TensorOptions().dtype(at::kInt).device(freqs.device())).to(at::kFloat).unsqueeze(1);
  const at::Tensor angles = positions * freqs.to(at::kFloat).unsqueeze(0);
  // The angles are computed in 32-bit even for half-precision weights and converted only here.
  // Frequencies (a, b) become columns (a, a, b, b), matching the channel pairs.
  const at::Tensor table = angles.repeat_interleave(2, 1).to(freqs.scalar_type());
  return {table.cos().unsqueeze(0).unsqueeze(0), table.sin().unsqueeze(0).unsqueeze(0)};
}

// Builds (-x1, x0) from each pair (x0, x1), so x * cos + rot * sin gives x0 cos - x1 sin and x1
// cos + x0 sin, a plane rotation.
at::Tensor rotate(const Rotary& rotary, const at::Tensor& x) {
  const auto sizes = x.sizes();
  const at::Tensor pairs = x.reshape({sizes[0], sizes[1], sizes[2], sizes[3] / 2, 2});
  const at::Tensor rot = at::stack({pairs.select(-1, 1).neg(), pairs.select(-1, 0)}, -1).reshape(sizes);
  at::Tensor out = x * rotary.cos;
  out.addcmul_(rot, rotary.sin);
  return out;
}

// One attention block on a slice of sequences (b, N, D).
at::Tensor attention_forward(const AttentionBlock& block, const Rotary& rotary, const at::Tensor& x, bool gate,
                             GateStats* gate_stats, ResidualStats* residual_stats) {
  const auto b = x.size(0), n = x.size(1);
  const auto heads = static_cast<std::int64_t>(block.heads);
  const auto dh = static_cast<std::int64_t>(block.dim_head);
  const at::Tensor h = rms_norm_forward(block.norm, x);
  const at::Tensor qkv = linear_forward(block.to_qkv, h).reshape({b, n, 3, heads, dh}).permute({2, 0, 3, 1, 4});
  // Heads are folded into the batch because bmm takes exactly three dimensions; the result is
  // unfolded again after the values are weighted.
  const at::Tensor q = rotate(rotary, qkv.select(0, 0)).reshape({b * heads, n, dh});
  const at::Tensor k = rotate(rotary, qkv.select(0, 1)).reshape({b * heads, n, dh});
  const at::Tensor v = qkv.select(0, 2).reshape({b * heads, n, dh});

  at::Tensor scores = at::bmm(q, k.transpose(1, 2));
  scores.mul_(block.scale);
  const at::Tensor a = at::_softmax(scores, -1, false);
  // Releases the raw scores before the next product allocates its output.
  scores.reset();
  at::Tensor o = at::bmm(a, v).view({b, heads, n, dh});

  // Computed even with gating switched off, because the statistics below describe these
  // pre-sigmoid values.
  const at::Tensor g = linear_forward(block.to_gates, h);  // (b, N, H)
  if (gate) o.mul_(at::sigmoid(g).unsqueeze(-1).transpose(1, 2));
  if (gate_stats != nullptr && !gate_stats->failed) {
    try {
      const at::Tensor gf = g.to(at::kFloat);
      gate_stats->min = std::min(gate_stats->min, gf.min().item<float>());
      gate_stats->max = std::max(gate_stats->max, gf.max().item<float>());
      // Summed in double, since the total runs over many slices.
      gate_stats->sum += gf.sum(at::kDouble).item<double>();
      gate_stats->count += gf.numel();
    } catch (const std::exception&) {
      gate_stats->failed = true;  // a diagnostic never fails the block
    }
  }

  at::Tensor out = linear_forward(block.to_out, o.transpose(1, 2).reshape({b, n, heads * dh}));
  // Must come before the residual is added below: the statistics compare the attention output
  // alone with its input.
  if (residual_stats != nullptr && !residual_stats->failed) {
    try {
      const at::Tensor xf = x.to(at::kDouble), af = out.to(at::kDouble);
      residual_stats->h_sq += xf.square().sum().item<double>();
      residual_stats->a_sq += af.square().sum().item<double>();
      residual_stats->dot += (xf * af).sum().item<double>();
      residual_stats->count += xf.numel();
    } catch (const std::exception&) {
      residual_stats->failed = true;
    }
  }
  out.add_(x);
  return out;
}

at::Tensor feed_forward(const FeedForwardBlock& block, const at::Tensor& x) {
  at::Tensor y = linear_forward(block.linear_in, rms_norm_forward(block.norm, x));
  y = at::gelu(y);  // exact (erf) form
  y = linear_forward(block.linear_out, y);
  y.add_(x);
  return y;
}

}  // namespace

AttentionDiagnostics claim_attention_diagnostics() {
  // Leaves before touching the flags, so the diagnostics remain available if Info logging is
  // enabled later. exchange returns the old value, so only the first claimant sees false.
  if (!log::enabled(log::Level::Info, kAttentionTarget)) return {};
  return {.gate = !gate_stats_logged.exchange(true), .residual = !residual_stats_logged.exchange(true)};
}

void log_gate_stats(const GateStats& s) {
  // Without samples the mean would divide by zero, and after a failure the sums are incomplete.
  if (s.failed || s.count == 0) return;
  log::info(kAttentionTarget, "attention gate pre-sigmoid",
            {log::field("min", s.min), log::field("max", s.max),
             log::field("mean", static_cast<float>(s.sum / static_cast<double>(s.count)))});
}

void log_residual_stats(const ResidualStats& s) {
  if (s.failed || s.count == 0) return;
  const auto n = static_cast<double>(s.count);
  const float h_rms = static_cast<float>(std::sqrt(s.h_sq / n));
  const float a_rms = static_cast<float>(std::sqrt(s.a_sq / n));
  // RMS times RMS times n equals the product of the two vector lengths. For h = (3, 4) and a = (6,
  // 8) the dot product is 50 and so is the product of lengths, giving a similarity of 1 and a
  // ratio of 2. The tiny constants turn an all-zero input into 0 rather than NaN.
  const float cos_sim = static_cast<float>(s.dot / (static_cast<double>(h_rms) * a_rms * n + 1e-12));
  const float ratio = a_rms / (h_rms + 1e-12f);
  log::info(kAttentionTarget, "attn output vs residual",
            {log::field("h_rms", h_rms), log::field("a_rms", a_rms), log::field("cos_sim", cos_sim),
             log::field("ratio", ratio)});
}

at::Tensor apply_rotary_embedding(const at::Tensor& freqs, const at::Tensor& x) {
  if (x.dim() != 4) throw TensorFailure(fmt::format("rotary embedding: unexpected rank {}, expected 4", x.dim()));
  return rotate(rotary_table(freqs, x.size(2)), x).contiguous();
}

// Takes a slice of sequences through the full stack of blocks before starting the next. Sequences
// do not exchange data, so the slice size affects memory and speed, not which values are combined.
at::Tensor run_transformer_block(const Transformer& blocks, const at::Tensor& x) {
  if (x.dim() != 3) throw TensorFailure(fmt::format("transformer: unexpected rank {}, expected 3", x.dim()));
  // Hands back the same tensor, not a copy.
  if (blocks.empty()) return x;
  const auto batch = x.size(0), n = x.size(1);
  const bool gate = !no_gate();

  // The one-time diagnostics belong to the first block of the first call in
  // the process; their statistics are gathered only when they will be shown.
  const AttentionDiagnostics wanted = claim_attention_diagnostics();
  const bool want_gate = wanted.gate, want_residual = wanted.residual;
  GateStats gate_stats;
  ResidualStats residual_stats;

  std::vector<Rotary> rotary;
  rotary.reserve(blocks.size());
  // The tables depend on the length n and the block's frequencies but not on the slice, so they
  // are built once up front.
  for (const auto& block : blocks) rotary.push_back(rotary_table(block.attention.rotary_freqs, n));

  const std::int64_t heads = static_cast<std::int64_t>(blocks.front().attention.heads);
  const std::int64_t per_sequence = std::max<std::int64_t>(1, heads * n * n);
  // The tighter budget wins. With 8 heads, n = 1000 allows 4 sequences by scores and 8 by rows, so
  // 4; n = 62 allows 1091 and 132, so 132. The lower bound of 1 keeps the loop moving for very
  // long sequences, and the inner max keeps the clamp's bounds in order for an empty batch.
  const std::int64_t slice =
      std::clamp<std::int64_t>(std::min(kScoreBudget / per_sequence, kRowBudget / std::max<std::int64_t>(1, n)), 1,
                               std::max<std::int64_t>(1, batch));

  at::Tensor out = at::empty_like(x, at::MemoryFormat::Contiguous);
  const at::Tensor input = x.contiguous();
  for (std::int64_t start = 0; start < batch; start += slice) {
    const std::int64_t len = std::min(slice, batch - start);
    // A view that may share the caller's memory; the blocks write to their own outputs, so the
    // input stays intact.
    at::Tensor y = input.narrow(0, start, len);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const bool first = i == 0;
      // Statistics come from the first block but accumulate over its slices, so they cover the
      // whole batch.
      y = attention_forward(blocks[i].attention, rotary[i], y, gate, first && want_gate ? &gate_stats : nullptr,
                            first && want_residual ? &residual_stats : nullptr);
      y = feed_forward(blocks[i].feed_forward, y);
    }
    out.narrow(0, start, len).copy_(y);
  }
  if (want_gate) log_gate_stats(gate_stats);
  if (want_residual) log_residual_stats(residual_stats);
  return out;
}

}  // namespace ovri::quib::music::tessel::engine::bsroformer
