/*
 * Mixes interleaved audio to mono, changes its rate and brings its peak down, each as a plain
 * function that returns a new buffer or value and keeps no state.
 */
#include "tools/mimik/mimik_audio.h"

#include <algorithm>
#include <cmath>

namespace velmora::app::tools::mimik {

std::vector<float> mix_to_mono(std::span<const float> interleaved, std::uint32_t channels) {
  std::vector<float> mono;
  // Zero channels would divide by zero below and keep the loop from advancing.
  if (channels == 0) return mono;
  // Rounded up to count a short last group: 5 samples in 2 channels reserve (5 + 1) / 2 = 3.
  mono.reserve((interleaved.size() + channels - 1) / channels);
  const auto divisor = static_cast<float>(channels);
  for (std::size_t start = 0; start < interleaved.size(); start += channels) {
    const std::size_t end = std::min<std::size_t>(start + channels, interleaved.size());
    float sum = 0.0f;
    for (std::size_t i = start; i < end; ++i) sum += interleaved[i];
    mono.push_back(sum / divisor);
  }
  return mono;
}

std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from, std::uint32_t to) {
  if (from == to || samples.empty()) return {samples.begin(), samples.end()};
  const double ratio = static_cast<double>(from) / static_cast<double>(to);
  // From 48000 to 24000 Hz the ratio is 2, so 5 samples give 2 (2.5 truncated) and a single sample
  // gives none.
  const auto count = static_cast<std::size_t>(static_cast<double>(samples.size()) / ratio);
  std::vector<float> out(count);
  const std::size_t n = samples.size();
  for (std::size_t i = 0; i < count; ++i) {
    const double position = ratio * static_cast<double>(i);
    const auto k = static_cast<std::size_t>(position);
    if (k + 1 < n) {
      const double f = position - static_cast<double>(k);
      out[i] = static_cast<float>((1.0 - f) * samples[k] + f * samples[k + 1]);
    } else {
      // From 24000 to 48000 Hz, 3 samples give 6; the last two positions, 2.0 and 2.5, have no
      // right neighbour and repeat sample 2.
      out[i] = samples[std::min(k, n - 1)];
    }
  }
  return out;
}

float peak_of(std::span<const float> samples) {
  float peak = 0.0f;
  // std::fmax returns the other operand when one is NaN, which is what passes NaN samples over. An
  // empty or all-NaN input gives 0.
  for (float s : samples) peak = std::fmax(peak, std::fabs(s));
  return peak;
}

std::vector<float> normalize_peak(std::span<const float> samples, float peak) {
  std::vector<float> out(samples.size());
  // The peak must not be 0. With peak 2.0, a sample of -1.0 becomes -0.475.
  std::ranges::transform(samples, out.begin(), [peak](float s) { return s / peak * 0.95f; });
  return out;
}

}  // namespace velmora::app::tools::mimik
