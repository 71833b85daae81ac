#pragma once
// The sample arithmetic of the mimik transfer, mono 32-bit floats throughout.

#include <cstdint>
#include <span>
#include <vector>

namespace velmora::app::tools::mimik {

// Rates outside 1..768000 Hz are refused before any resampling: a rate of 0
// would ask for an endless output, a huge one for a huge buffer.
inline constexpr std::uint32_t kMaxSampleRate = 768000;

// Consecutive groups of `channels` interleaved samples, each summed in order
// as floats and divided by `channels` (a shorter last group too).
std::vector<float> mix_to_mono(std::span<const float> interleaved, std::uint32_t channels);

// Linear interpolation from rate `from` to rate `to` (both non-zero), no
// filtering: ratio = from / to; n / ratio samples (truncated); sample i
// interpolates at ratio * i, past the last pair it repeats the last sample.
// Equal rates copy the samples.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from, std::uint32_t to);

// The largest absolute sample, from 0; NaN samples are passed over.
float peak_of(std::span<const float> samples);

// Every sample becomes sample / peak * 0.95 (as floats, division first).
std::vector<float> normalize_peak(std::span<const float> samples, float peak);

}  // namespace velmora::app::tools::mimik
