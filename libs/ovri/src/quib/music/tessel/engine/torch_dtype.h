#pragma once
// The libtorch element type that holds a safetensors element type as stored:
// the one mapping every weights loader reads.

#include <c10/core/ScalarType.h>

#include <optional>

#include "ovri/quib/music/tessel/engine/safetensors.h"

namespace ovri::quib::music::tessel::engine {

// The floating-point element types a loader takes.
enum class StoredFloats {
  UpToDouble,  // F32, F16, BF16 and F64
  UpToSingle,  // F32, F16 and BF16: F64 is refused
};

// F32, F16, BF16 and F64 become float, half, bfloat16 and double; F64 only
// where `taken` says so. Every other element type has no libtorch type here.
inline std::optional<at::ScalarType> torch_type(Dtype dtype, StoredFloats taken = StoredFloats::UpToDouble) {
  switch (dtype) {
    case Dtype::F32:
      return at::kFloat;
    case Dtype::F16:
      return at::kHalf;
    case Dtype::BF16:
      return at::kBFloat16;
    case Dtype::F64:
      if (taken == StoredFloats::UpToSingle) return std::nullopt;
      return at::kDouble;
    default:
      return std::nullopt;
  }
}

}  // namespace ovri::quib::music::tessel::engine
