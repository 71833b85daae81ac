/*
 * Runs the separation stage as a chain: each dual-path module is followed by the feature
 * conversion of the same index, and each result feeds the next step. A module folds one axis into
 * the batch, runs a bidirectional LSTM and a linear map along the other, then unfolds and adds its
 * input back. Statistics of the intermediate tensors are logged after both steps.
 */
#include "quib/music/tessel/engine/scnet/separation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/log.h"
#include "quib/music/tessel/engine/scnet/fft.h"

namespace ovri::quib::music::tessel::engine::scnet {

namespace log = common::log;

at::Tensor bidirectional_lstm_forward(const BidirectionalLstm& lstm, const at::Tensor& x) {
  TORCH_CHECK(x.dim() >= 2, "a bidirectional LSTM needs a sequence axis (dim 1), got a ", x.dim(), "-D tensor");
  const at::Tensor a = lstm.forward_lstm.forward(x);
  // The second flip puts the outputs back in input order, so step s of b has seen steps s to the
  // end while step s of a has seen 0 to s.
  const at::Tensor b = lstm.backward_lstm.forward(x.flip({1})).flip({1});
  return at::cat({a, b}, 2);
}

at::Tensor dual_path_frequency(const DualPathModule& module, const at::Tensor& x) {
  const std::int64_t B = x.size(0), C = x.size(1), F = x.size(2), T = x.size(3);
  // Frames join the batch: (1, 32, 100, 50) becomes 50 sequences of 100 steps with 32 features.
  at::Tensor y = module.freq_norm.forward(x).transpose(1, 3).contiguous().reshape({B * T, F, C});
  y = module.freq_linear.forward(bidirectional_lstm_forward(module.freq_lstm, y));
  // The linear map must bring 2H features back to C, or neither this reshape nor the sum fits.
  return y.reshape({B, T, F, C}).transpose(1, 3) + x;
}

at::Tensor dual_path_time(const DualPathModule& module, const at::Tensor& x) {
  const std::int64_t B = x.size(0), C = x.size(1), F = x.size(2), T = x.size(3);
  // Frequency rows join the batch: (1, 32, 100, 50) becomes (100, 32, 50), then 100 sequences of
  // 50 steps with 32 features.
  at::Tensor y = module.time_norm.forward(x).transpose(1, 2).contiguous().reshape({B * F, C, T}).transpose(1, 2);
  y = module.time_linear.forward(bidirectional_lstm_forward(module.time_lstm, y));
  return y.transpose(1, 2).contiguous().reshape({B, F, C, T}).transpose(1, 2) + x;
}

at::Tensor dual_path_forward(const DualPathModule& module, const at::Tensor& x) {
  return dual_path_time(module, dual_path_frequency(module, x));
}

at::Tensor separation_network_forward(const std::vector<DualPathModule>& modules,
                                      const std::vector<FeatureConversion>& conversions, std::size_t layers,
                                      const at::Tensor& input) {
  // Checked before any work, as the loop indexes both lists. Longer lists are accepted and their
  // tails ignored; zero layers return the input.
  if (layers > modules.size() || layers > conversions.size()) {
    throw ScnetBoundsError(
        fmt::format("num_separation_layers {} exceeds the {} dual_path_modules or the {} "
                    "feature_conversions",
                    layers, modules.size(), conversions.size()));
  }
  at::Tensor x = input;
  for (std::size_t i = 0; i < layers; ++i) {
    x = dual_path_forward(modules[i], x);
    log_sep_layer_stats(fmt::format("dp_module[{}]", i), x);
    try {
      x = feature_conversion_forward(conversions[i], x);
    } catch (const ScnetBoundsError& e) {
      // Adds the index to bounds errors; other exceptions pass through unchanged.
      throw ScnetBoundsError(fmt::format("feature_conversions[{}]: {}", i, e.what()));
    }
    log_sep_layer_stats(fmt::format("feat_conv[{}]", i), x);
  }
  return x;
}

void log_sep_layer_stats(std::string_view stage, const at::Tensor& tensor) {
  // Tested first because tensor_stats copies the whole tensor to the CPU.
  if (!log::enabled(log::Level::Info, kSeparationTarget)) return;
  const auto s = tensor_stats(tensor);
  if (!s) return;
  log::info(
      kSeparationTarget, "sep layer",
      {log::field("stage", stage), log::field("shape", fmt::format("{}", s->shape)), log::field("min", s->min),
       log::field("max", s->max), log::field("mean", s->mean), log::field("first4", fmt::format("{}", s->first4))});
}

}  // namespace ovri::quib::music::tessel::engine::scnet
