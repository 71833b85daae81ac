#pragma once
// The SCNet separation network: dual-path recurrent modules alternating with
// conversions of the frame axis to its spectrum and back.

#include <cstddef>
#include <string_view>
#include <vector>

#include "quib/music/tessel/engine/scnet/model.h"

namespace ovri::quib::music::tessel::engine::scnet {

at::Tensor separation_network_forward(const std::vector<DualPathModule>& modules,
                                      const std::vector<FeatureConversion>& conversions, std::size_t layers,
                                      const at::Tensor& x);

at::Tensor dual_path_forward(const DualPathModule& module, const at::Tensor& x);
// Its two residual halves: along frequency (one sequence per frame), then
// along time (one sequence per frequency row).
at::Tensor dual_path_frequency(const DualPathModule& module, const at::Tensor& x);
at::Tensor dual_path_time(const DualPathModule& module, const at::Tensor& x);

// (N, S, I) -> (N, S, 2H): the forward direction's steps, then the backward
// direction's, aligned with the input's steps.
at::Tensor bidirectional_lstm_forward(const BidirectionalLstm& lstm, const at::Tensor& x);

// The "sep layer" event (info) with stage, shape, min, max, mean, first4.
void log_sep_layer_stats(std::string_view stage, const at::Tensor& tensor);

}  // namespace ovri::quib::music::tessel::engine::scnet
