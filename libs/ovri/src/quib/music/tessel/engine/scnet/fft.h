#pragma once
// Feature conversion of the SCNet separation network: the orthonormal real FFT
// of the frame axis (real parts, then imaginary parts as channels) and its
// inverse, on the CPU through FFTW.

#include "quib/music/tessel/engine/scnet/model.h"

namespace ovri::quib::music::tessel::engine::scnet {

// Forward: (B, C, F, T) -> (B, 2C, F, T / 2 + 1). Inverse: channels [0, h) as
// real and [h, 2h) as imaginary parts, h = conversion.channels / 2:
// (B, >= 2h, F, K) -> (B, h, F, 2 (K - 1)); K < 2 is a bounds error. The
// result lives on the input's device.
at::Tensor feature_conversion_forward(const FeatureConversion& conversion, const at::Tensor& x);

}  // namespace ovri::quib::music::tessel::engine::scnet
