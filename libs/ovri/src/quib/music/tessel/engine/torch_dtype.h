#pragma once
// The libtorch element type that holds a safetensors element type as stored.

#include <c10/core/ScalarType.h>

#include <optional>

#include "ovri/quib/music/tessel/engine/safetensors.h"

namespace ovri::quib::music::tessel::engine {

// F32, F16, BF16 and F64 become float, half, bfloat16 and double; every other
// element type has no libtorch type here.
inline std::optional<at::ScalarType> torch_type(Dtype dtype) {
  switch (dtype) {
    case Dtype::F32:
      return at::kFloat;
    case Dtype::F16:
      return at::kHalf;
    case Dtype::BF16:
      return at::kBFloat16;
    case Dtype::F64:
      return at::kDouble;
    default:
      return std::nullopt;
  }
}

}  // namespace ovri::quib::music::tessel::engine
