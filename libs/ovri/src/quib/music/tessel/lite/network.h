#pragma once
// The Tessel Lite forward pass as tensor operations (internal: tensors in the
// signatures). Failures raise NetworkFailure or a libtorch error; Cancelled
// when the flag is set between block groups.

#include <ATen/ATen.h>

#include <functional>
#include <span>
#include <string>

#include "ovri/quib/music/tessel/lite/tessel_lite.h"

namespace ovri::quib::music::tessel::lite {

const at::Tensor& lookup_tessel_lite_weight(const TesselLiteModel& model, const std::string& name);

at::Tensor forward_tfc_layer(const TesselLiteModel& model, const at::Tensor& input, const std::string& prefix);
at::Tensor forward_tfc_tdf_blocks(const TesselLiteModel& model, const at::Tensor& input, const std::string& prefix);

// (1, dim_c, dim_f, T) -> (1, num_instruments, dim_c, dim_f, T), on the model's device.
at::Tensor tessel_lite_forward(const TesselLiteModel& model, const at::Tensor& input, const CancelFlag& cancel = {});

// The separation loop around any network of the same input and output shapes
// (tests run it around an identity network).
using LiteNetwork = std::function<at::Tensor(const at::Tensor&)>;
common::Result<SeparatedStems> separate_with_network(const TesselLiteModel& model, std::span<const float> samples,
                                                     const SeparateParams& params, const LiteNetwork& network);

}  // namespace ovri::quib::music::tessel::lite
