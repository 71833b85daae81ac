#pragma once
// The network of one chunk on the CPU kernels, for 32-bit float engines on the
// CPU: the same arithmetic as the tensor-operation form, with each sequence
// worked through by one thread.

#include <ATen/ATen.h>

#include <cstddef>
#include <functional>
#include <optional>

#include "quib/music/tessel/engine/bsroformer/modules.h"

namespace ovri::quib::music::tessel::engine::bsroformer {

struct NetworkRun {
  std::size_t layer_limit = 0;  // layer pairs to run (from the start)
  // Called before layer pair i with h (T x K x D floats).
  std::function<void(std::size_t layer, const float* h, std::size_t values)> before_layer;
};

// input: (1, T, F) on the CPU. Answers the masks (1, S, T, F), or nullopt when
// the engine is not a 32-bit float CPU engine (the tensor form runs then).
std::optional<at::Tensor> network_forward_cpu(const BsRoformerEngine::Impl& engine, const at::Tensor& input,
                                              const NetworkRun& run);

}  // namespace ovri::quib::music::tessel::engine::bsroformer
