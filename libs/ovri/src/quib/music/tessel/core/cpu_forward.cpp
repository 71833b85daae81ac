/*
 * Runs the whole forward pass on raw float pointers. The weights are gathered and shape-checked
 * first, so a model or input that does not fit is turned away before anything is computed or
 * tapped. After that a single buffer of frames x bands x d floats carries the activations: the
 * band split fills it, the time and frequency transformers of each layer update it in place, and
 * the final norm prepares it for the mask estimators. The resolved pointers borrow the model's
 * tensors, so the model must stay alive and unchanged during the call.
 */
#include "quib/music/tessel/core/cpu_forward.h"

#include <fmt/format.h>

#include <cmath>
#include <vector>

#include "common/log.h"
#include "quib/music/tessel/engine/cpu/band_ops.h"
#include "quib/music/tessel/engine/cpu/row_ops.h"
#include "quib/music/tessel/engine/cpu/threads.h"
#include "quib/music/tessel/engine/cpu/transformer.h"
#include "quib/music/tessel/weight_map_impl.h"

namespace ovri::quib::music::tessel::core {

namespace cpu = engine::cpu;
namespace log = common::log;

namespace {

// Same value that tessel_core_rms_norm adds to the norm, so both forms agree on near-silent
// vectors.
constexpr float kNormEps = 1e-8f;

// Looks weights up in the tensor form's order and checks each one's shape.
class Resolver {
 public:
  explicit Resolver(const TesselCoreModel& model) : model_(model) {}

  // The weight's data when it is a contiguous 32-bit float CPU tensor of
  // exactly `shape`; else marks the model unfit and answers null.
  const float* get(const std::string& name, std::initializer_list<std::int64_t> shape) {
    const at::Tensor& t = lookup_tessel_core_weight(model_, name);
    if (!fits(t, shape)) {
      // Resolving goes on after a misfit, so a weight missing further down is still looked up and
      // reported by name.
      fit_ = false;
      return nullptr;
    }
    return t.data_ptr<float>();
  }
  // The size of dimension `dim` of a weight (0 when it has no such dimension).
  std::int64_t size(const std::string& name, std::int64_t dim) {
    const at::Tensor& t = lookup_tessel_core_weight(model_, name);
    // A 0 from here makes the later shape check in get fail, because a tensor with too few
    // dimensions cannot match the expected rank.
    return t.dim() > dim ? t.size(dim) : 0;
  }
  bool fit() const { return fit_; }
  void unfit() { fit_ = false; }

 private:
  static bool fits(const at::Tensor& t, std::initializer_list<std::int64_t> shape) {
    // The kernels walk plain float pointers, so device, type and packing matter as much as the
    // sizes. Comparing sizes also compares the rank.
    return t.device().is_cpu() && t.scalar_type() == at::kFloat && t.is_contiguous() &&
           t.sizes() == at::IntArrayRef(shape);
  }
  const TesselCoreModel& model_;
  bool fit_ = true;
};

// Dividing by the L2 norm and multiplying by sqrt(width) equals dividing by the RMS; a width of 16
// gives scale 4. The root is taken in double and rounded once.
cpu::RmsNormParams norm_params(const float* gamma, std::int64_t width) {
  return {.gamma = gamma, .scale = static_cast<float>(std::sqrt(static_cast<double>(width))), .eps = kNormEps};
}

// Pointers into the model's tensors plus the sizes derived from them. A fresh copy is built per
// call, so the output pointers set later are not shared between calls.
struct CoreWeights {
  std::int64_t d = 0;
  std::vector<cpu::BandLinear> bands;
  std::vector<cpu::BlockWeights> time, freq;  // one block per layer each
  cpu::RmsNormParams final_norm;
  std::vector<std::vector<cpu::BandMlp>> masks;  // per stem; `out` filled per call
  std::int64_t mask_width = 0;                   // 4F
};

cpu::BlockWeights resolve_block(Resolver& r, const std::string& attention, const std::string& feed_forward,
                                std::int64_t d, std::int64_t heads, std::int64_t dim_head) {
  const std::int64_t inner = heads * dim_head;
  cpu::BlockWeights b;
  auto& a = b.attention;
  a.norm = norm_params(r.get(attention + ".norm.gamma", {d}), d);
  // Queries, keys and values come from one projection: 8 heads of width 64 give inner = 512 and
  // 1536 rows.
  a.to_qkv = r.get(attention + ".to_qkv.weight", {3 * inner, d});
  a.freqs = r.get(attention + ".rotary_embed.freqs", {dim_head / 2});
  a.to_gates = r.get(attention + ".to_gates.weight", {heads, d});
  a.gates_bias = r.get(attention + ".to_gates.bias", {heads});
  a.to_out = r.get(attention + ".to_out.0.weight", {d, inner});
  a.heads = heads;
  a.dim_head = dim_head;
  // The reciprocal of the divisor in the tensor form: dim_head 64 gives 0.125.
  a.score_scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(dim_head)));
  a.gate = true;
  auto& f = b.feed_forward;
  f.norm = norm_params(r.get(feed_forward + ".net.0.gamma", {d}), d);
  // The hidden width is not part of the model settings, so it is read from the weight, and the
  // bias and the second layer are then checked against it.
  f.hidden = r.size(feed_forward + ".net.1.weight", 0);
  f.linear_in = r.get(feed_forward + ".net.1.weight", {f.hidden, d});
  f.bias_in = r.get(feed_forward + ".net.1.bias", {f.hidden});
  f.linear_out = r.get(feed_forward + ".net.4.weight", {d, f.hidden});
  f.bias_out = r.get(feed_forward + ".net.4.bias", {d});
  return b;
}

// Every weight in the tensor form's order; nullopt when one has a shape the
// kernels do not take.
std::optional<CoreWeights> resolve(const TesselCoreModel& model) {
  Resolver r(model);
  CoreWeights w;
  const auto heads = static_cast<std::int64_t>(model.heads);
  const auto dim_head = static_cast<std::int64_t>(model.dim_head);
  // Rotary embedding turns channels in pairs, so an odd head width cannot be handled. The lookups
  // below still run, to report missing weights.
  if (dim_head % 2 != 0 || heads <= 0 || dim_head <= 0) r.unfit();
  std::int64_t offset = 0;
  for (std::size_t b = 0; b < model.band_widths.size(); ++b) {
    // Four floats per bin: real and imaginary parts of two channels. Band widths 2, 2, 4 give 8,
    // 8, 16 floats at offsets 0, 8, 16, and a mask width of 32.
    const auto width = static_cast<std::int64_t>(4 * model.band_widths[b]);
    cpu::BandLinear band;
    band.norm = norm_params(r.get(fmt::format("band_split.to_features.{}.0.gamma", b), {width}), width);
    const std::string weight = fmt::format("band_split.to_features.{}.1.weight", b);
    // The first band fixes the model width d, against which the later shapes are checked. Without
    // bands it stays 0 and the model is refused at the end.
    if (b == 0) w.d = r.size(weight, 0);
    band.weight = r.get(weight, {w.d, width});
    band.bias = r.get(fmt::format("band_split.to_features.{}.1.bias", b), {w.d});
    band.offset = offset;
    band.width = width;
    offset += width;
    w.bands.push_back(band);
  }
  w.mask_width = offset;
  for (std::size_t l = 0; l < model.depth; ++l) {
    w.time.push_back(resolve_block(r, fmt::format("layers.{}.0.layers.0.0", l),
                                   fmt::format("layers.{}.0.layers.0.1", l), w.d, heads, dim_head));
    w.freq.push_back(resolve_block(r, fmt::format("layers.{}.1.layers.0.0", l),
                                   fmt::format("layers.{}.1.layers.0.1", l), w.d, heads, dim_head));
  }
  w.final_norm = norm_params(r.get("final_norm.gamma", {w.d}), w.d);
  for (std::size_t s = 0; s < model.num_stems; ++s) {
    std::vector<cpu::BandMlp> stem;
    for (std::size_t b = 0; b < model.band_widths.size(); ++b) {
      const std::string prefix = fmt::format("mask_estimators.{}.to_freqs.{}.0", s, b);
      const auto half = static_cast<std::int64_t>(4 * model.band_widths[b]);
      const std::int64_t hidden = r.size(prefix + ".0.weight", 0);
      cpu::BandMlp mlp;
      mlp.layers.push_back({.weight = r.get(prefix + ".0.weight", {hidden, w.d}),
                            .bias = r.get(prefix + ".0.bias", {hidden}),
                            .in = w.d,
                            .out = hidden});
      // The last layer yields twice the band's floats because the gated linear unit halves them: a
      // band of 2 bins has half = 8 and 16 outputs.
      mlp.layers.push_back({.weight = r.get(prefix + ".2.weight", {2 * half, hidden}),
                            .bias = r.get(prefix + ".2.bias", {2 * half}),
                            .in = hidden,
                            .out = 2 * half});
      mlp.band = static_cast<std::int64_t>(b);
      mlp.half = half;
      mlp.out = nullptr;
      stem.push_back(std::move(mlp));
    }
    w.masks.push_back(std::move(stem));
  }
  if (!r.fit() || w.d <= 0) return std::nullopt;
  return w;
}

}  // namespace

std::optional<at::Tensor> tessel_core_forward_cpu(const TesselCoreModel& model, const at::Tensor& input,
                                                  const CancelFlag& cancel, CoreTaps* taps) {
  // Checked before any lookup, so for such an input the tensor form does the reporting.
  if (!input.device().is_cpu() || input.scalar_type() != at::kFloat || input.dim() != 3 || input.size(0) != 1) {
    return std::nullopt;
  }
  auto weights = resolve(model);
  // A narrower input would let the last bands read past the end of a row. A wider one is accepted,
  // as the tensor form's narrow also accepts it.
  if (!weights || input.size(2) < weights->mask_width) return std::nullopt;
  auto& w = *weights;
  cpu::use_compute_threads();

  const at::Tensor in = input.contiguous();
  const std::int64_t frames = in.size(1);
  const auto bands = static_cast<std::int64_t>(w.bands.size());
  const std::int64_t d = w.d;

  at::Tensor x = at::empty({1, frames, bands, d}, at::kFloat);
  float* h = x.data_ptr<float>();
  cpu::band_split(w.bands, in.data_ptr<float>(), in.size(2), frames, d, h);
  // Cloned because the transformers below overwrite this buffer.
  if (taps) taps->band_split = x.clone();

  const bool diagnostics = log::enabled(log::Level::Debug, kLogTarget);
  for (std::size_t layer = 0; layer < w.time.size(); ++layer) {
    throw_if_cancelled(cancel);
    // Tokens lie frame by frame, band by band. Along time, sequence k starts at token k and steps
    // by the band count: with 62 bands, band 3 visits tokens 3, 65, 127.
    cpu::run_transformer(std::span(&w.time[layer], 1), h, d,
                         {.count = bands, .length = frames, .sequence_step = 1, .token_step = bands});
    throw_if_cancelled(cancel);
    // Along frequency a sequence is one frame, whose tokens are adjacent: with 62 bands, frame 2
    // starts at token 124 and steps by 1.
    cpu::run_transformer(std::span(&w.freq[layer], 1), h, d,
                         {.count = frames, .length = bands, .sequence_step = bands, .token_step = 1});
    if (diagnostics && (layer + 1 == w.time.size() || layer % 4 == 0)) {
      log::debug(kLogTarget, "intermediate activation sanity",
                 {log::field("layer", layer), log::field("rms", cpu::rms_of(h, frames * bands * d))});
    }
  }

  cpu::rms_norm_all(w.final_norm, h, frames * bands, d);
  if (taps) taps->final_norm = x.clone();

  const auto stems = static_cast<std::int64_t>(w.masks.size());
  at::Tensor masks = at::empty({1, stems, frames, w.mask_width}, at::kFloat);
  float* m = masks.data_ptr<float>();
  for (std::int64_t s = 0; s < stems; ++s) {
    throw_if_cancelled(cancel);
    auto& stem = w.masks[static_cast<std::size_t>(s)];
    std::int64_t column = 0;
    for (auto& mlp : stem) {
      // Points at the band's first column in frame 0 of this stem; successive frames lie
      // mask_width floats apart. With 10 frames, mask width 32 and bands of 8, 8, 16 floats, the
      // third band of stem 1 starts at 320 + 16 = 336.
      mlp.out = m + s * frames * w.mask_width + column;
      column += mlp.half;
    }
    cpu::mask_estimators(stem, h, frames, bands, d, w.mask_width);
  }
  return masks;
}

}  // namespace ovri::quib::music::tessel::core
