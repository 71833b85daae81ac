#pragma once
// Chunk plans and the triangular crossfade used to join separately separated
// chunks of a song by overlap-add.

#include <cstddef>
#include <span>
#include <vector>

namespace ovri::quib::music::tessel::engine {

// n floats: w[i] = i / h for i < h (h = n / 2), then 1 - j / (n - h); starts at
// 0, peaks at 1 at index h, ends at 1 / (n - h). n = 1 gives {1}.
std::vector<float> build_crossfade_window(std::size_t n);

// The plan that pads the end of the song with zeros so that the last chunk ends
// exactly at the padded length. Requires at least one frame and a step >= 1.
struct EndPaddedPlan {
  std::size_t step = 0;          // chunk_size / num_overlap, frames
  std::size_t padded = 0;        // P, frames
  std::size_t chunk_count = 0;   // K
  std::size_t start(std::size_t k) const { return k * step; }
};
EndPaddedPlan end_padded_plan(std::size_t frames, std::size_t chunk_size, std::size_t num_overlap);

// The plan that extends each channel to a multiple of the step and appends a
// last start that closes the end.
struct StepAlignedPlan {
  std::size_t step = 0;
  std::size_t padded = 0;            // P
  std::vector<std::size_t> starts;   // chunk starts, ascending
};
StepAlignedPlan step_aligned_plan(std::size_t frames, std::size_t chunk_size, std::size_t num_overlap);

// Samples of channel `channel` of the interleaved `buffer` (channels per frame)
// for frames start + a ... start + b - 1.
std::vector<float> copy_chunk_channel(std::span<const float> buffer, std::size_t channels, std::size_t start,
                                      std::size_t channel, std::size_t a, std::size_t b);

// accumulator[start + i] += window[i] * chunk[i] for i < min(window, chunk),
// skipping positions at or past the accumulator's end.
void overlap_add(std::span<float> accumulator, std::size_t start, std::span<const float> chunk,
                 std::span<const float> window);

// The first `frames` frames of one stem, interleaved: each of its channel
// accumulators (channels in order) divided by the summed window, at least 1e-8.
std::vector<float> finish_overlap_add(std::span<const std::vector<float>> channel_accumulators,
                                      std::span<const float> window_sum, std::size_t frames);

}  // namespace ovri::quib::music::tessel::engine
