/*
 * Turns interleaved samples into named stems by overlap-add. separate_in_chunks prepares the
 * threads and inference mode, then run_chunks pads the input and lets the step add each chunk to
 * shared accumulators. The window weights are summed alongside, and both sums together produce the
 * stems. Exceptions become error results at two levels, around each chunk and around the whole
 * run.
 */
#include "quib/music/tessel/chunk_driver.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/cancelled.h"
#include "common/log.h"
#include "ovri/quib/music/tessel/engine/chunking.h"
#include "quib/music/tessel/engine/cpu/threads.h"
#include "quib/music/tessel/weight_map_impl.h"

namespace ovri::quib::music::tessel {

namespace {

namespace log = common::log;

common::Result<SeparatedStems> run_chunks(std::span<const float> samples, const SeparateParams& params,
                                          const ChunkedRun& run, const ChunkStep& step,
                                          std::chrono::steady_clock::time_point started) {
  const std::size_t channels = run.channels;
  // Integer division ignores an incomplete last frame: 2001 stereo samples count as 1000 frames.
  // The channel count must not be zero.
  const std::size_t frames = samples.size() / channels;
  const std::size_t chunk = run.chunk_size;
  const auto& texts = run.log;

  SeparatedStems result;
  if (frames == 0) {
    // No complete frame: nothing to separate.
    for (std::size_t s = 0; s < run.stems; ++s) result.stems.push_back({run.stem_name(s), {}});
    return result;
  }

  const auto plan = engine::end_padded_plan(frames, chunk, run.num_overlap);
  const std::size_t total = plan.chunk_count;
  log::debug(texts.target, texts.parameters,
             {log::field("num_chunks", total), log::field("chunk_size", chunk), log::field("step_size", plan.step)});
  log::info(texts.target, texts.starting, {log::field("total_chunks", total)});

  std::vector<float> padded(plan.padded * channels, 0.0f);
  std::copy(samples.begin(), samples.end(), padded.begin());
  const std::vector<float> window = engine::build_crossfade_window(chunk);
  std::vector<std::vector<float>> acc(run.stems * channels, std::vector<float>(plan.padded, 0.0f));
  // One weight sum serves all stems and channels, because a chunk uses the same window at the same
  // frames for each of them.
  std::vector<float> window_sum(plan.padded, 0.0f);
  engine::cpu::TeamPlanner team;

  for (std::size_t k = 0; k < total; ++k) {
    const std::size_t start = plan.start(k);
    try {
      // Called inside the try block, so a cancel seen here takes the same path as one raised
      // within the step.
      throw_if_cancelled(params.cancel);
      team.next_chunk();
      if (auto done = step({.padded = padded, .start = start, .acc = acc, .window = window}); !done) {
        return common::fail(done.error());
      }
      // Weights are added only after the step succeeded, which keeps them in line with the
      // accumulators: a frame covered by two chunks holds two contributions and two weights.
      for (std::size_t j = 0; j < chunk; ++j) window_sum[start + j] += window[j];
    } catch (const Cancelled&) {
      log::info(texts.target, "separation cancelled by user", {log::field("chunk", k), log::field("total", total)});
      return common::fail(std::string(kCancelledText), std::string(common::kCancelled));
    } catch (const std::exception& e) {
      return common::fail(error_text(e));
    }

    // k starts at zero, so with processed_every at 10 and 25 chunks the lines report chunks 1, 11,
    // 21 and 25. The interval must not be zero.
    if (k % run.log.processed_every == 0 || k + 1 == total) {
      log::info(texts.target, texts.processed, {log::field("chunk", k + 1), log::field("total", total)});
    }
    if (params.on_progress) {
      // Multiplying before dividing keeps the integer steps: four chunks report 36, 52, 68 and 85
      // percent.
      params.on_progress(fmt::format("chunk_{}_of_{}", k + 1, total),
                         static_cast<std::int64_t>(20 + (k + 1) * 65 / total));
    }
  }

  for (std::size_t s = 0; s < run.stems; ++s) {
    // Each stem takes a run of adjacent accumulators; in stereo, stem 1 takes numbers 2 and 3.
    // Passing `frames` gives the length without the padding.
    result.stems.push_back(
        Stem{run.stem_name(s),
             engine::finish_overlap_add(std::span(acc).subspan(s * channels, channels), window_sum, frames)});
  }
  result.elapsed_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  log::info(texts.target, texts.complete,
            {log::field("stems", result.stems.size()), log::field("duration_ms", result.elapsed_ms)});
  return result;
}

}  // namespace

common::Result<SeparatedStems> separate_in_chunks(std::span<const float> samples, const SeparateParams& params,
                                                  const ChunkedRun& run, const ChunkStep& step) {
  const auto started = std::chrono::steady_clock::now();
  engine::cpu::use_compute_threads();
  common::Result<SeparatedStems> result = common::fail("separation did not run");
  try {
    c10::InferenceMode guard;
    // The outer handler covers what the per-chunk one does not, such as a failed buffer allocation
    // or an exception while the stems are put together.
    result = run_chunks(samples, params, run, step, started);
  } catch (const std::exception& e) {
    result = common::fail(error_text(e));
  }
  // The run's buffers are all freed: their pages go back to the system.
  engine::cpu::release_free_memory();
  return result;
}

}  // namespace ovri::quib::music::tessel
