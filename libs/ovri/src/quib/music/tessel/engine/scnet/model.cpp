// SCNet: building blocks, the bounds of the record, the forward pass and its
// tensor statistics.

#include "quib/music/tessel/engine/scnet/model.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "quib/music/tessel/engine/scnet/decoder.h"
#include "quib/music/tessel/engine/scnet/encoder.h"
#include "quib/music/tessel/engine/scnet/separation.h"

namespace ovri::quib::music::tessel::engine::scnet {

namespace log = common::log;

at::Tensor GroupNorm::forward(const at::Tensor& x) const { return at::group_norm(x, groups, weight, bias, eps); }

at::Tensor Conv1d::forward(const at::Tensor& x) const {
  return at::conv1d(x, weight, bias, {stride}, {padding}, {dilation}, groups);
}

at::Tensor Conv2d::forward(const at::Tensor& x) const {
  return at::conv2d(x, weight, bias, {stride[0], stride[1]}, {padding[0], padding[1]}, {dilation[0], dilation[1]},
                    groups);
}

at::Tensor Linear::forward(const at::Tensor& x) const { return at::linear(x, weight, bias); }

// Runs one direction of a single-layer LSTM over x as (batch, steps, features) and returns the
// output of every step, dropping the final states. The hidden size is taken from w_hh.
at::Tensor LstmLayer::forward(const at::Tensor& x) const {
  const std::int64_t hidden = w_hh.size(1);
  const at::Tensor zeros = at::zeros({1, x.size(0), hidden}, x.options());
  std::vector<at::Tensor> params{w_ih, w_hh};
  // at::lstm expects the order w_ih, w_hh, b_ih, b_hh. The biases go in as a pair or not at all,
  // so a single defined one is ignored.
  const bool biases = b_ih.defined() && b_hh.defined();
  if (biases) {
    params.push_back(b_ih);
    params.push_back(b_hh);
  }
  auto [output, h, c] = at::lstm(x, {zeros, zeros}, params, biases, /*num_layers=*/1, /*dropout=*/0.0,
                                 /*train=*/false, /*bidirectional=*/false, /*batch_first=*/true);
  return output;
}

namespace {

// Returns the first problem as text, or an empty string when there is none. Three bands is the
// minimum because the forward passes index 0 to 2; longer lists pass, but a zero stride in an
// extra entry is still reported.
std::string check_band_lists(std::string_view layer, std::size_t weights, std::size_t biases,
                             const std::vector<std::size_t>& strides) {
  const std::pair<std::string_view, std::size_t> lists[] = {
      {"band_weights", weights}, {"band_biases", biases}, {"band_strides", strides.size()}};
  for (const auto& [name, count] : lists) {
    if (count < 3) return fmt::format("{}.{} holds {} bands, at least 3 are needed", layer, name, count);
  }
  for (std::size_t i = 0; i < strides.size(); ++i) {
    if (strides[i] == 0) return fmt::format("{}.band_strides[{}] is 0, a stride must be at least 1", layer, i);
  }
  return {};
}

}  // namespace

std::string check_encoder_layer(const ScnetEncoderLayer& layer, std::string_view name) {
  auto problem = check_band_lists(name, layer.band_weights.size(), layer.band_biases.size(), layer.band_strides);
  if (!problem.empty()) return problem;
  if (layer.band_kernels.size() < 3) {
    return fmt::format("{}.band_kernels holds {} bands, at least 3 are needed", name, layer.band_kernels.size());
  }
  // A kernel of 0 would make kernel - 1 wrap around in band_padding when the stride is 1.
  for (std::size_t i = 0; i < layer.band_kernels.size(); ++i) {
    if (layer.band_kernels[i] == 0) return fmt::format("{}.band_kernels[{}] is 0, a kernel needs a length", name, i);
  }
  return {};
}

std::string check_decoder_layer(const ScnetDecoderLayer& layer, std::string_view name) {
  return check_band_lists(name, layer.band_weights.size(), layer.band_biases.size(), layer.band_strides);
}

std::string check_scnet_bounds(const ScnetModel& model) {
  for (std::size_t e = 0; e < model.encoder_layers.size(); ++e) {
    auto problem = check_encoder_layer(model.encoder_layers[e], fmt::format("encoder_layers[{}]", e));
    if (!problem.empty()) return problem;
  }
  // Each decoder layer takes one saved skip tensor, so more decoder than encoder layers would run
  // the stack empty; fewer is allowed.
  if (model.decoder_layers.size() > model.encoder_layers.size()) {
    return fmt::format("decoder_layers holds {} layers, more than the {} encoder_layers", model.decoder_layers.size(),
                       model.encoder_layers.size());
  }
  for (std::size_t j = 0; j < model.decoder_layers.size(); ++j) {
    auto problem = check_decoder_layer(model.decoder_layers[j], fmt::format("decoder_layers[{}]", j));
    if (!problem.empty()) return problem;
  }
  if (model.num_separation_layers > model.dual_path_modules.size()) {
    return fmt::format("num_separation_layers {} exceeds the {} dual_path_modules", model.num_separation_layers,
                       model.dual_path_modules.size());
  }
  if (model.num_separation_layers > model.feature_conversions.size()) {
    return fmt::format("num_separation_layers {} exceeds the {} feature_conversions", model.num_separation_layers,
                       model.feature_conversions.size());
  }
  return {};
}

at::Tensor scnet_forward(const ScnetModel& model, const at::Tensor& input) {
  TORCH_CHECK(input.dim() == 4, "SCNet expects a 4-D input (B, C, F, T), got ", input.dim(), " dimensions");
  if (auto problem = check_scnet_bounds(model); !problem.empty()) throw ScnetBoundsError(problem);
  log::debug(kModelTarget, "SCNet forward input",
             {log::field("b", input.size(0)), log::field("c", input.size(1)), log::field("fr", input.size(2)),
              log::field("t", input.size(3))});

  // What a decoder layer needs from its matching encoder layer; the encoder's output itself moves
  // on in x.
  struct Saved {
    at::Tensor skip;
    std::vector<std::size_t> sizes, widths;
  };
  std::vector<Saved> saved;
  at::Tensor x = input;
  for (std::size_t e = 0; e < model.encoder_layers.size(); ++e) {
    EncoderOutput out = encoder_layer_forward(model.encoder_layers[e], x);
    x = std::move(out.output);
    log_tensor_stats(fmt::format("encoder[{}]", e), x);
    saved.push_back({std::move(out.skip), std::move(out.sizes), std::move(out.widths)});
  }

  log_tensor_stats("sep_input", x);
  x = separation_network_forward(model.dual_path_modules, model.feature_conversions, model.num_separation_layers, x);
  log_tensor_stats("sep_output", x);

  for (std::size_t j = 0; j < model.decoder_layers.size(); ++j) {
    // The last encoder layer's entry comes out first: with three layers of each kind, decoder 0
    // gets encoder 2's and decoder 2 gets encoder 0's, so each up-sampling restores the widths of
    // the matching layer.
    Saved s = std::move(saved.back());
    saved.pop_back();
    // Fusion comes first, because x has the skip tensor's down-sampled size only until
    // upsample_bands widens it.
    x = fusion_forward(model.decoder_layers[j], x, s.skip);
    x = upsample_bands(model.decoder_layers[j], x, s.sizes, s.widths);
    log_tensor_stats(fmt::format("decoder[{}]", j), x);
  }
  log::debug(kModelTarget, "SCNet forward output", {log::field("shape", fmt::format("{}", x.sizes().vec()))});
  return x;
}

// Returns nothing when the tensor cannot be brought to the CPU or does not hold 32-bit floats, so
// that the log skips it instead of failing the forward pass.
std::optional<TensorStats> tensor_stats(const at::Tensor& tensor) {
  TensorStats s;
  at::Tensor flat;
  try {
    flat = tensor.to(at::kCPU).flatten().contiguous();
    if (flat.scalar_type() != at::kFloat) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  s.shape = tensor.sizes().vec();
  const std::int64_t n = flat.numel();
  const float* v = flat.data_ptr<float>();
  // The extremes start reversed so that the first ordinary value replaces both. If the tensor is
  // empty or all NaN they stay as they are, and min is above max.
  s.min = std::numeric_limits<float>::max();
  s.max = -std::numeric_limits<float>::max();
  // Negative zero is the neutral start for a float sum: starting from +0 would turn a sum of only
  // -0 values into +0.
  float sum = -0.0f;
  for (std::int64_t i = 0; i < n; ++i) {
    // Added before the NaN test, so one NaN makes the mean NaN while min and max still cover the
    // rest: 1, NaN, 3 gives min 1, max 3 and raises nan by 1.
    sum += v[i];
    if (std::isnan(v[i])) {
      ++s.nan;
      continue;
    }
    s.min = std::min(s.min, v[i]);
    s.max = std::max(s.max, v[i]);
  }
  // An empty tensor divides zero by zero here and gets a NaN mean.
  s.mean = sum / static_cast<float>(n);
  s.first4.assign(v, v + std::min<std::int64_t>(n, 4));
  return s;
}

void log_tensor_stats(std::string_view stage, const at::Tensor& tensor) {
  // Tested first because the statistics may copy the whole tensor to the CPU and read every value.
  if (!log::enabled(log::Level::Info, kModelTarget)) return;
  const auto s = tensor_stats(tensor);
  if (!s) return;
  log::info(kModelTarget, "tensor stats",
            {log::field("stage", stage), log::field("shape", fmt::format("{}", s->shape)), log::field("min", s->min),
             log::field("max", s->max), log::field("mean", s->mean), log::field("nan", s->nan),
             log::field("first4", fmt::format("{}", s->first4))});
}

}  // namespace ovri::quib::music::tessel::engine::scnet
