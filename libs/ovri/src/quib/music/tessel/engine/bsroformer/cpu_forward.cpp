/*
 * Runs the network for one chunk on raw float pointers into the engine's tensors.
 * network_forward_cpu first asks fits whether the weights qualify and answers nullopt if not, so
 * that the caller can take the tensor form. It then describes the weights in small structs for the
 * kernels and passes one buffer h, ordered by frame, band and feature, through band split, layer
 * pairs, final norm and mask estimators. The structs own no weights, so the engine and the input
 * must outlive the kernel calls.
 */
#include "quib/music/tessel/engine/bsroformer/cpu_forward.h"

#include <vector>

#include "ovri/quib/music/tessel/engine/bsroformer/switches.h"
#include "quib/music/tessel/engine/cpu/band_ops.h"
#include "quib/music/tessel/engine/cpu/threads.h"
#include "quib/music/tessel/engine/cpu/transformer.h"

namespace ovri::quib::music::tessel::engine::bsroformer {

namespace {

constexpr float kNormEps = 1e-12f;

// Borrows the tensor's memory without holding the tensor. Strides are lost here, so the layout
// must have been checked by fits first.
const float* data(const at::Tensor& t) { return t.data_ptr<float>(); }

cpu::RmsNormParams norm_params(const RmsNorm& norm) {
  return {.gamma = data(norm.scaled_gamma), .scale = 1.0f, .eps = kNormEps, .clamp = true};
}

// The blocks of one transformer; `gate` from the switch read for this call.
std::vector<cpu::BlockWeights> blocks_of(const Transformer& t, bool gate) {
  std::vector<cpu::BlockWeights> out;
  for (const auto& block : t) {
    const auto& a = block.attention;
    const auto& f = block.feed_forward;
    cpu::BlockWeights b;
    b.attention = {.norm = norm_params(a.norm),
                   .to_qkv = data(a.to_qkv.weight),
                   .to_gates = data(a.to_gates.weight),
                   .gates_bias = data(a.to_gates.bias),
                   .to_out = data(a.to_out.weight),
                   .freqs = data(a.rotary_freqs),
                   .heads = static_cast<std::int64_t>(a.heads),
                   .dim_head = static_cast<std::int64_t>(a.dim_head),
                   .score_scale = static_cast<float>(a.scale),
                   .gate = gate};
    // hidden is the row count of a weight stored as [out, in], so it follows the loaded tensor and
    // not the configuration.
    b.feed_forward = {.norm = norm_params(f.norm),
                      .linear_in = data(f.linear_in.weight),
                      .bias_in = data(f.linear_in.bias),
                      .linear_out = data(f.linear_out.weight),
                      .bias_out = data(f.linear_out.bias),
                      .hidden = f.linear_in.weight.size(0)};
    out.push_back(b);
  }
  return out;
}

// A layer's weight as stored: [out, in] rows, or a view of [in, out] rows
// (the layers of equal-width bands share one stacked tensor).
cpu::MlpLayer mlp_layer(const Linear& l) {
  // The sizes come from the view in both layouts. A view of shape [8, 4] over 4 stored rows of 8
  // gives in = 4, out = 8 and out_by_in = false, which tells the kernel to read the memory the
  // other way round.
  const at::Tensor& w = l.weight;
  return {.weight = data(w), .out_by_in = w.is_contiguous(), .bias = data(l.bias), .in = w.size(1), .out = w.size(0)};
}

// Whether every weight the kernels read is a 32-bit float CPU tensor laid out
// as they expect.
bool fits(const BsRoformerEngine::Impl& e) {
  if (!e.device.is_cpu() || e.dtype != at::kFloat) return false;
  // The kernels see only a pointer, so a tensor with gaps or swapped strides would be read in the
  // wrong order. Such a tensor sends the whole call to the tensor form.
  const auto ok = [](const at::Tensor& t) {
    return t.defined() && t.device().is_cpu() && t.scalar_type() == at::kFloat && t.is_contiguous();
  };
  for (const auto& b : e.band_split.to_features)
    if (!ok(b.norm.scaled_gamma) || !ok(b.linear.weight) || !ok(b.linear.bias)) return false;
  for (const auto& pair : e.layers)
    for (const auto* t : {&pair.time_transformer, &pair.freq_transformer})
      for (const auto& block : *t) {
        // Besides the layouts, an odd dim_head is refused, because rotary embedding turns values
        // in pairs.
        const auto& a = block.attention;
        const auto& f = block.feed_forward;
        if (!ok(a.norm.scaled_gamma) || !ok(a.to_qkv.weight) || !ok(a.to_gates.weight) || !ok(a.to_gates.bias) ||
            !ok(a.to_out.weight) || !ok(a.rotary_freqs) || a.dim_head % 2 != 0 || !ok(f.norm.scaled_gamma) ||
            !ok(f.linear_in.weight) || !ok(f.linear_in.bias) || !ok(f.linear_out.weight) || !ok(f.linear_out.bias))
          return false;
      }
  if (!ok(e.final_norm.scaled_gamma)) return false;
  for (const auto& estimator : e.mask_estimators)
    for (const auto& band : estimator.bands)
      for (const auto& l : band.layers) {
        // Mask layers may also be transposed views, which mlp_layer reports through out_by_in.
        // Other stride patterns are refused.
        const bool stored = l.weight.is_contiguous() || l.weight.t().is_contiguous();
        if (!l.weight.defined() || l.weight.scalar_type() != at::kFloat || !stored || !ok(l.bias)) return false;
      }
  return true;
}

}  // namespace

std::optional<at::Tensor> network_forward_cpu(const BsRoformerEngine::Impl& e, const at::Tensor& input,
                                              const NetworkRun& run) {
  // The nullopt answers all come before any kernel runs, so the caller can start over with the
  // same input. A wrong rank throws instead, and size(0) is read only after it.
  if (!fits(e) || !input.device().is_cpu() || input.scalar_type() != at::kFloat) return std::nullopt;
  if (input.dim() != 3) throw TensorFailure(fmt::format("band split: unexpected rank {}, expected 3", input.dim()));
  if (input.size(0) != 1) return std::nullopt;
  cpu::use_compute_threads();

  // Packs the input if it is strided. The tensor is held here so that its pointer stays valid
  // through band_split.
  const at::Tensor in = input.contiguous();
  const std::int64_t frames = in.size(1);
  const auto& split = e.band_split;
  // The shorter list sets the band count, so neither is indexed past its end. The feature size d
  // is read from the first band and used for them all.
  const auto bands = static_cast<std::int64_t>(std::min(split.input_widths.size(), split.to_features.size()));
  const std::int64_t d = bands > 0 ? split.to_features[0].linear.weight.size(0) : 0;

  std::vector<cpu::BandLinear> band_layers;
  std::int64_t offset = 0;
  for (std::int64_t b = 0; b < bands; ++b) {
    const auto width = static_cast<std::int64_t>(split.input_widths[static_cast<std::size_t>(b)]);
    // Checked before the band is added: with widths 4 and 8 and an input of 10 features, band 1
    // would reach 12 and throws.
    if (offset + width > in.size(2)) {
      throw TensorFailure(
          fmt::format("band split: band {} reaches feature {} past the input's {}", b, offset + width, in.size(2)));
    }
    const auto& layer = split.to_features[static_cast<std::size_t>(b)];
    band_layers.push_back({.norm = norm_params(layer.norm),
                           .weight = data(layer.linear.weight),
                           .bias = data(layer.linear.bias),
                           .offset = offset,
                           .width = width});
    offset += width;
  }
  if (bands == 0) throw TensorFailure("band split: no bands to stack");

  // The memory starts uninitialised, so band_split has to fill every value before a layer reads
  // it.
  at::Tensor h_tensor = at::empty({1, frames, bands, d}, at::kFloat);
  float* h = h_tensor.data_ptr<float>();
  cpu::band_split(band_layers, in.data_ptr<float>(), in.size(2), frames, d, h);

  const std::size_t values = static_cast<std::size_t>(frames * bands * d);
  // A limit of 0 runs no pair, and a limit above the loaded count runs them all.
  for (std::size_t i = 0; i < e.layers.size() && i < run.layer_limit; ++i) {
    if (run.before_layer) run.before_layer(i, h, values);
    const auto& pair = e.layers[i];
    for (int axis = 0; axis < 2; ++axis) {
      const Transformer& t = axis == 0 ? pair.time_transformer : pair.freq_transformer;
      if (t.empty()) continue;
      const auto blocks = blocks_of(t, !no_gate());
      // Row frame * bands + band of h is one token, so both axes work on h without a transpose.
      // With 3 bands, the time sequence of band 1 is rows 1, 4, 7, and the frequency sequence of
      // frame 1 is rows 3, 4, 5.
      const cpu::SequenceLayout layout =
          axis == 0 ? cpu::SequenceLayout{.count = bands, .length = frames, .sequence_step = 1, .token_step = bands}
                    : cpu::SequenceLayout{.count = frames, .length = bands, .sequence_step = bands, .token_step = 1};
      const AttentionDiagnostics wanted = claim_attention_diagnostics();
      cpu::AttentionStats stats;
      cpu::run_transformer(blocks, h, d, layout, wanted.gate || wanted.residual ? &stats : nullptr);
      if (wanted.gate && stats.gate_count > 0) {
        log_gate_stats(
            {.min = stats.gate_min, .max = stats.gate_max, .sum = stats.gate_sum, .count = stats.gate_count});
      }
      if (wanted.residual && stats.count > 0) {
        log_residual_stats({.h_sq = stats.input_sq, .a_sq = stats.output_sq, .dot = stats.dot, .count = stats.count});
      }
    }
  }

  cpu::rms_norm_all(norm_params(e.final_norm), h, frames * bands, d);

  const auto stems = static_cast<std::int64_t>(e.mask_estimators.size());
  if (stems == 0) throw TensorFailure("stack expects a non-empty TensorList");
  std::int64_t width = 0;
  // The first stem sets the row width for all, as the masks share one tensor. Bands of 4 and 8
  // values give a width of 12.
  for (const auto& mlp : e.mask_estimators.front().bands) width += static_cast<std::int64_t>(mlp.out_width);
  at::Tensor masks = at::empty({1, stems, frames, width}, at::kFloat);
  std::vector<cpu::BandMlp> mlps;
  for (std::int64_t s = 0; s < stems; ++s) {
    const auto& estimator = e.mask_estimators[static_cast<std::size_t>(s)];
    // Mask band b is paired with band b of h, so an estimator may have fewer bands than h but not
    // more.
    if (static_cast<std::int64_t>(estimator.bands.size()) > bands) {
      throw TensorFailure(fmt::format("mask estimator: {} bands, but h has {}", estimator.bands.size(), bands));
    }
    // Points at frame 0 of stem s. With 2 frames and a width of 12, stem 1 starts at value 24, and
    // its band after one of 4 values starts at 28.
    float* out = masks.data_ptr<float>() + s * frames * width;
    std::int64_t column = 0;
    for (std::size_t b = 0; b < estimator.bands.size(); ++b) {
      const auto& band = estimator.bands[b];
      cpu::BandMlp mlp;
      for (const auto& l : band.layers) mlp.layers.push_back(mlp_layer(l));
      mlp.band = static_cast<std::int64_t>(b);
      mlp.half = static_cast<std::int64_t>(band.out_width);
      mlp.out = out + column;
      column += mlp.half;
      mlps.push_back(std::move(mlp));
    }
    // The kernel runs only after every stem has passed this check, so a mismatch throws before
    // anything is written through the out pointers.
    if (column != width) throw TensorFailure("mask estimators: stems of different widths cannot be stacked");
  }
  cpu::mask_estimators(mlps, h, frames, bands, d, width);
  return masks;
}

}  // namespace ovri::quib::music::tessel::engine::bsroformer
