#pragma once
// The Tessel Core forward pass on the CPU kernels: the same arithmetic as the
// tensor-operation form in network.cpp, with every weight resolved once and
// each sequence worked through by one thread.

#include <ATen/ATen.h>

#include <optional>

#include "quib/music/tessel/core/network.h"

namespace ovri::quib::music::tessel::core {

// The forward of `input` (1, T, 4F) on the CPU kernels, or nullopt when the
// model or the input has a shape those kernels do not take (the tensor form
// then runs, and reports what does not fit). A missing weight fails as in the
// tensor form, naming the first one that form would have looked up.
std::optional<at::Tensor> tessel_core_forward_cpu(const TesselCoreModel& model, const at::Tensor& input,
                                                  const CancelFlag& cancel, CoreTaps* taps);

}  // namespace ovri::quib::music::tessel::core
