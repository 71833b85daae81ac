/*
 * Plans how a long signal is cut into overlapping chunks and joins the processed chunks again. A
 * plan gives the step and padded length, copy_chunk_channel lifts one channel out of the
 * interleaved buffer, overlap_add sums windowed chunks per channel, and finish_overlap_add divides
 * by the summed window and interleaves the result.
 */
#include "ovri/quib/music/tessel/engine/chunking.h"

#include <algorithm>
#include <cassert>

namespace ovri::quib::music::tessel::engine {

// Ramps up from 0, then down from 1: n = 4 gives 0, 0.5, 1, 0.5. An odd n puts the extra sample in
// the falling part.
std::vector<float> build_crossfade_window(std::size_t n) {
  std::vector<float> w(n);
  const std::size_t h = n / 2;
  for (std::size_t i = 0; i < h; ++i) w[i] = static_cast<float>(i) / static_cast<float>(h);
  const std::size_t rest = n - h;
  for (std::size_t j = 0; j < rest; ++j) w[h + j] = 1.0f - static_cast<float>(j) / static_cast<float>(rest);
  return w;
}

EndPaddedPlan end_padded_plan(std::size_t frames, std::size_t chunk_size, std::size_t num_overlap) {
  assert(frames >= 1 && num_overlap >= 1 && num_overlap <= chunk_size);
  EndPaddedPlan plan;
  plan.step = chunk_size / num_overlap;
  // One chunk starts at every step below frames: 10 frames, chunk 8 and overlap 4 give step 2, 5
  // chunks and a padded length of 16.
  const std::size_t steps = (frames + plan.step - 1) / plan.step;
  plan.padded = chunk_size + steps * plan.step - plan.step;
  plan.chunk_count = (plan.padded - chunk_size) / plan.step + 1;
  return plan;
}

StepAlignedPlan step_aligned_plan(std::size_t frames, std::size_t chunk_size, std::size_t num_overlap) {
  assert(num_overlap >= 1 && num_overlap <= chunk_size);
  StepAlignedPlan plan;
  plan.step = chunk_size / num_overlap;
  plan.padded = (frames + plan.step - 1) / plan.step * plan.step;
  const std::size_t last = plan.padded > chunk_size ? plan.padded - chunk_size : 0;
  for (std::size_t s = 0; s <= last; s += plan.step) plan.starts.push_back(s);
  // Steps may stop short of the end: 10 frames, chunk 7 and overlap 2 give step 3, padded 12 and
  // starts 0, 3. That covers only 10, so a chunk at 5 is added.
  if (plan.starts.empty() || plan.starts.back() + chunk_size < plan.padded) plan.starts.push_back(last);
  return plan;
}

std::vector<float> copy_chunk_channel(std::span<const float> buffer, std::size_t channels, std::size_t start,
                                      std::size_t channel, std::size_t a, std::size_t b) {
  std::vector<float> out(b - a);
  for (std::size_t j = a; j < b; ++j) {
    const std::size_t index = (start + j) * channels + channel;
    assert(index < buffer.size());
    out[j - a] = buffer[index];
  }
  return out;
}

void overlap_add(std::span<float> accumulator, std::size_t start, std::span<const float> chunk,
                 std::span<const float> window) {
  if (start >= accumulator.size()) return;
  // A chunk running past the end is cut off there.
  const std::size_t n = std::min({chunk.size(), window.size(), accumulator.size() - start});
  float* dst = accumulator.data() + start;
  for (std::size_t i = 0; i < n; ++i) dst[i] += window[i] * chunk[i];
}

std::vector<float> finish_overlap_add(std::span<const std::vector<float>> channel_accumulators,
                                      std::span<const float> window_sum, std::size_t frames) {
  const std::size_t channels = channel_accumulators.size();
  std::vector<float> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f) {
    // The floor avoids dividing by zero where the window sum is 0, as at the window's first
    // sample.
    const float denom = std::max(window_sum[f], 1e-8f);
    for (std::size_t c = 0; c < channels; ++c) out[f * channels + c] = channel_accumulators[c][f] / denom;
  }
  return out;
}

}  // namespace ovri::quib::music::tessel::engine
