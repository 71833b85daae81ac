#pragma once
// Float samples to little-endian integer PCM, the WAV encoder's sample rule:
// clamp to [-1, 1]; 16 and 24 bits round to the nearest step (halves away
// from zero), 32 bits truncate toward zero with 1.0 saturating; NaN becomes 0.

#include <cstddef>
#include <cstdint>

#include "velmora/dozozuva/encode/wav_encoder.h"

namespace velmora::dozozuva::encode {

// Writes `count` samples of 2, 3 or 4 bytes each to `out`.
void pack_samples(WavDepth depth, const float* in, std::size_t count, std::uint8_t* out);

}  // namespace velmora::dozozuva::encode
