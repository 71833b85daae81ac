#pragma once
// The Tessel Core forward pass as tensor operations (internal: tensors in the
// signatures). Failures raise NetworkFailure or a libtorch error; Cancelled
// when the flag is set between layers.

#include <ATen/ATen.h>

#include <functional>
#include <span>
#include <string>

#include "ovri/quib/music/tessel/core/tessel_core.h"

namespace ovri::quib::music::tessel::core {

const at::Tensor& lookup_tessel_core_weight(const TesselCoreModel& model, const std::string& name);

at::Tensor tessel_core_rms_norm(const TesselCoreModel& model, const at::Tensor& x, const std::string& gamma_name);
// Rotary embedding of (B, H, N, Dh) with the frequencies under `freqs_name`.
at::Tensor tessel_core_rotary(const TesselCoreModel& model, const at::Tensor& x, const std::string& freqs_name);
at::Tensor tessel_core_attention(const TesselCoreModel& model, const at::Tensor& x, const std::string& prefix,
                                 const CancelFlag& cancel = {});
at::Tensor tessel_core_feed_forward(const TesselCoreModel& model, const at::Tensor& x, const std::string& prefix);

// Intermediate results a caller may want to look at.
struct CoreTaps {
  at::Tensor band_split;  // (1, T, K, D)
  at::Tensor final_norm;  // (1, T, K, D)
};

// (1, T, 4F) on the device -> masks (1, num_stems, T, 4F) on the CPU.
at::Tensor tessel_core_forward(const TesselCoreModel& model, const at::Tensor& input, const CancelFlag& cancel = {},
                               CoreTaps* taps = nullptr);

// The same forward in tensor operations, on any device: what
// `tessel_core_forward` runs for weights the CPU kernels do not take.
at::Tensor tessel_core_forward_tensors(const TesselCoreModel& model, const at::Tensor& input,
                                       const CancelFlag& cancel = {}, CoreTaps* taps = nullptr);

using CoreNetwork = std::function<at::Tensor(const at::Tensor&)>;
common::Result<SeparatedStems> separate_with_network(const TesselCoreModel& model, std::span<const float> samples,
                                                     const SeparateParams& params, const CoreNetwork& network);

}  // namespace ovri::quib::music::tessel::core
