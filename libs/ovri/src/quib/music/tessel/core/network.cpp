/*
 * Turns a spectrogram into per-stem masks, choosing between two implementations of the same
 * arithmetic. The CPU kernels are asked first, and when they decline, the tensor form runs band
 * split, alternating attention over time and over bands, a final norm and one small gated network
 * per stem and band. Weights are fetched by name at the point of use, so in the tensor form a
 * missing one surfaces when its step is reached. Attention works in groups of sequences to bound
 * the memory for scores.
 */
#include "quib/music/tessel/core/network.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/log.h"
#include "quib/music/tessel/core/cpu_forward.h"
#include "quib/music/tessel/engine/cpu/threads.h"
#include "quib/music/tessel/weight_map_impl.h"

namespace ovri::quib::music::tessel::core {

namespace log = common::log;

// The position is the stem index in the mask tensor, so the order matters. The list lives for the
// whole process, so the reference stays valid.
const std::vector<std::string>& tessel_core_stem_names() {
  static const std::vector<std::string> names{"bass", "drums", "other", "vocals", "guitar", "piano"};
  return names;
}

const at::Tensor& lookup_tessel_core_weight(const TesselCoreModel& model, const std::string& name) {
  return lookup_weight(model.weights, name, kLogTarget);
}

namespace {

at::Tensor linear(const TesselCoreModel& model, const at::Tensor& x, const std::string& weight_name,
                  const std::string& bias_name = {}) {
  const auto& w = lookup_tessel_core_weight(model, weight_name);
  // Weights are stored as (out, in). The plain product needs the transpose, whereas at::linear
  // does that itself.
  if (bias_name.empty()) return at::matmul(x, w.t());
  return at::linear(x, w, lookup_tessel_core_weight(model, bias_name));
}

// cos and sin of positions x frequencies, each (1, 1, N, R).
std::pair<at::Tensor, at::Tensor> rotary_tables(const TesselCoreModel& model, std::int64_t n,
                                                const std::string& freqs_name) {
  const auto& freqs = lookup_tessel_core_weight(model, freqs_name);
  const auto positions = at::arange(n, at::TensorOptions().dtype(at::kFloat).device(freqs.device()));
  // An outer product of shape (N, R) with R = dim_head / 2: position 3 at frequency 0.5 gives the
  // angle 1.5.
  const auto angles = positions.unsqueeze(1) * freqs.unsqueeze(0);
  return {angles.cos().unsqueeze(0).unsqueeze(0), angles.sin().unsqueeze(0).unsqueeze(0)};
}

// Treats channels (0, 1), (2, 3) and so on as points in the plane and rotates each by its angle:
// (1, 0) becomes (cos, sin). The last dimension must be even.
at::Tensor apply_rotary(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) {
  const auto sizes = x.sizes();
  const auto pairs = x.reshape({sizes[0], sizes[1], sizes[2], sizes[3] / 2, 2});
  const auto x1 = pairs.select(-1, 0);
  const auto x2 = pairs.select(-1, 1);
  const auto out1 = x1 * cos - x2 * sin;
  const auto out2 = x1 * sin + x2 * cos;
  return at::stack({out1, out2}, -1).reshape(sizes);
}

}  // namespace

// Scales each vector to an RMS of about 1, then applies the learned gamma. For (3, 4) the norm is
// 5, giving (0.6, 0.8), and times sqrt(2) about (0.849, 1.131). The small constant keeps a zero
// vector at zero instead of NaN.
at::Tensor tessel_core_rms_norm(const TesselCoreModel& model, const at::Tensor& x, const std::string& gamma_name) {
  const auto& gamma = lookup_tessel_core_weight(model, gamma_name);
  const double scale = std::sqrt(static_cast<double>(x.size(-1)));
  const auto norm = at::linalg_vector_norm(x, 2, {-1}, /*keepdim=*/true);
  auto y = x / (norm + 1e-8);
  y.mul_(scale);
  return y * gamma;
}

// Builds its tables anew from the sequence length in dimension 2; tessel_core_attention instead
// shares one pair between queries and keys.
at::Tensor tessel_core_rotary(const TesselCoreModel& model, const at::Tensor& x, const std::string& freqs_name) {
  const auto [cos, sin] = rotary_tables(model, x.size(2), freqs_name);
  return apply_rotary(x, cos, sin);
}

at::Tensor tessel_core_attention(const TesselCoreModel& model, const at::Tensor& x, const std::string& prefix,
                                 const CancelFlag& cancel) {
  const auto b = x.size(0);
  const auto n = x.size(1);
  const auto heads = static_cast<std::int64_t>(model.heads);
  const auto dim_head = static_cast<std::int64_t>(model.dim_head);

  const auto h = tessel_core_rms_norm(model, x, prefix + ".norm.gamma");
  // Rearranged to (3, b, heads, n, dim_head), so that index 0 selects queries, 1 keys and 2
  // values.
  auto qkv = linear(model, h, prefix + ".to_qkv.weight").reshape({b, n, 3, heads, dim_head}).permute({2, 0, 3, 1, 4});
  // One angle table serves queries and keys alike.
  const auto [cos, sin] = rotary_tables(model, n, prefix + ".rotary_embed.freqs");
  const auto q = apply_rotary(qkv[0], cos, sin);
  const auto k = apply_rotary(qkv[1], cos, sin);
  const auto v = qkv[2].contiguous();
  // The rotated queries and keys are new tensors and the values are normally a packed copy, so
  // dropping this handle can free the joint projection before the scores need memory.
  qkv.reset();

  // The scores of all sequences at once would take b * heads * n * n floats
  // (about 2.6 GB per time transformer of a full chunk); sequences are
  // independent, so they run in groups that fit in the budget.
  const double scale = std::sqrt(static_cast<double>(dim_head));
  at::Tensor o = at::empty({b, heads, n, dim_head}, x.options());
  const auto per_sequence = static_cast<std::size_t>(heads * n * n) * sizeof(float);
  // With 8 heads and n = 1000 a sequence takes 32,000,000 bytes, so a budget of 100,000,000 gives
  // groups of 3. At least one sequence is taken even when it exceeds the budget; a group of 0
  // would keep the loop from advancing.
  const auto group = static_cast<std::int64_t>(std::max<std::size_t>(1, model.attention_budget_bytes / per_sequence));
  for (std::int64_t start = 0; start < b; start += group) {
    // The first group needs no check, since the forward pass has just made one before calling.
    if (start > 0) throw_if_cancelled(cancel);
    const auto count = std::min(group, b - start);
    auto scores = at::matmul(q.narrow(0, start, count), k.narrow(0, start, count).transpose(-2, -1));
    scores.div_(scale);
    const auto attention = at::softmax(scores, -1, at::kFloat);
    scores.reset();
    // A view into o, so the product is written straight into its final place.
    auto slice = o.narrow(0, start, count);
    at::matmul_out(slice, attention, v.narrow(0, start, count));
  }

  // One sigmoid gate per head and token, moved to (b, heads, n, 1) so that it scales the whole
  // head output.
  const auto gates = at::sigmoid(linear(model, h, prefix + ".to_gates.weight", prefix + ".to_gates.bias"))
                         .unsqueeze(-1)
                         .permute({0, 2, 1, 3});
  o.mul_(gates);
  const auto merged = o.permute({0, 2, 1, 3}).contiguous().reshape({b, n, heads * dim_head});
  // The residual adds the input as it came, not its normalised form h.
  return x + linear(model, merged, prefix + ".to_out.0.weight");
}

at::Tensor tessel_core_feed_forward(const TesselCoreModel& model, const at::Tensor& x, const std::string& prefix) {
  auto h = tessel_core_rms_norm(model, x, prefix + ".net.0.gamma");
  h = linear(model, h, prefix + ".net.1.weight", prefix + ".net.1.bias");
  h = at::gelu(h);
  h = linear(model, h, prefix + ".net.4.weight", prefix + ".net.4.bias");
  return x + h;
}

// The kernels decline before they compute or fill a tap, so falling back starts clean. A
// cancellation or missing weight is thrown and does not trigger the fallback.
at::Tensor tessel_core_forward(const TesselCoreModel& model, const at::Tensor& input, const CancelFlag& cancel,
                               CoreTaps* taps) {
  // Set here too, because the kernel path may return before it reaches its own call, and the
  // tensor form needs the setting as well.
  engine::cpu::use_compute_threads();
  if (auto masks = tessel_core_forward_cpu(model, input, cancel, taps)) return std::move(*masks);
  return tessel_core_forward_tensors(model, input, cancel, taps);
}

at::Tensor tessel_core_forward_tensors(const TesselCoreModel& model, const at::Tensor& input, const CancelFlag& cancel,
                                       CoreTaps* taps) {
  const auto bands = model.band_widths.size();

  // Band split.
  std::vector<at::Tensor> features;
  features.reserve(bands);
  std::int64_t offset = 0;
  for (std::size_t band = 0; band < bands; ++band) {
    const auto width = static_cast<std::int64_t>(4 * model.band_widths[band]);
    // Raises an error when the input ends before the last band; surplus columns are left unread.
    auto slice = input.narrow(-1, offset, width);
    offset += width;
    auto y = tessel_core_rms_norm(model, slice, fmt::format("band_split.to_features.{}.0.gamma", band));
    features.push_back(linear(model, y, fmt::format("band_split.to_features.{}.1.weight", band),
                              fmt::format("band_split.to_features.{}.1.bias", band)));
  }
  at::Tensor x = at::stack(features, 2);
  features.clear();
  // Kept without a copy: the later steps produce new tensors and leave this one untouched.
  if (taps) taps->band_split = x;

  const bool diagnostics = log::enabled(log::Level::Debug, kLogTarget);
  for (std::size_t layer = 0; layer < model.depth; ++layer) {
    throw_if_cancelled(cancel);
    const auto b = x.size(0), t = x.size(1), k = x.size(2), d = x.size(3);
    // Bands join the batch so that attention runs along time: 100 frames of 62 bands become 62
    // sequences of 100 tokens.
    x = x.permute({0, 2, 1, 3}).contiguous().reshape({b * k, t, d});
    x = tessel_core_attention(model, x, fmt::format("layers.{}.0.layers.0.0", layer), cancel);
    x = tessel_core_feed_forward(model, x, fmt::format("layers.{}.0.layers.0.1", layer));
    throw_if_cancelled(cancel);
    // Undoes that grouping and makes frames the batch instead: the same example becomes 100
    // sequences of 62 tokens.
    x = x.reshape({b, k, t, d}).permute({0, 2, 1, 3}).contiguous().reshape({b * t, k, d});
    x = tessel_core_attention(model, x, fmt::format("layers.{}.1.layers.0.0", layer), cancel);
    x = tessel_core_feed_forward(model, x, fmt::format("layers.{}.1.layers.0.1", layer));
    x = x.reshape({b, t, k, d});
    if (diagnostics && (layer + 1 == model.depth || layer % 4 == 0)) {
      // item() brings the value to the host and has to wait for a GPU, so it is computed only when
      // it will be logged.
      const double rms = std::sqrt(x.pow(2).mean(at::kFloat).item<double>());
      log::debug(kLogTarget, "intermediate activation sanity", {log::field("layer", layer), log::field("rms", rms)});
    }
  }

  x = tessel_core_rms_norm(model, x, "final_norm.gamma");
  if (taps) taps->final_norm = x;

  std::vector<at::Tensor> stems;
  stems.reserve(model.num_stems);
  std::vector<at::Tensor> per_band(bands);
  for (std::size_t s = 0; s < model.num_stems; ++s) {
    throw_if_cancelled(cancel);
    for (std::size_t band = 0; band < bands; ++band) {
      const auto feature = x.select(2, static_cast<std::int64_t>(band));
      const std::string prefix = fmt::format("mask_estimators.{}.to_freqs.{}.0", s, band);
      auto y = at::tanh(linear(model, feature, prefix + ".0.weight", prefix + ".0.bias"));
      y = linear(model, y, prefix + ".2.weight", prefix + ".2.bias");
      // The first half is multiplied by the sigmoid of the second, so 16 values become the 8 of a
      // 2-bin band.
      per_band[band] = at::glu(y, -1);
    }
    // Concatenation copies, so the per_band slots can be reused for the next stem. Band order
    // restores the column order of the input.
    stems.push_back(at::cat(per_band, -1));
  }
  return at::stack(stems, 1).to(at::kCPU);
}

}  // namespace ovri::quib::music::tessel::core
