// The chunked run both Tessel engines share: how a song is cut into chunks,
// the progress after each chunk, the cancel checks and how a chunk's failure
// ends the run. The network step here adds nothing: only the driver runs.
#include "quib/music/tessel/chunk_driver.h"

#include <ATen/ATen.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/cancelled.h"
#include "quib/music/tessel/weight_map_impl.h"

namespace {

using namespace ovri::quib::music::tessel;

ChunkedRun run_of(std::size_t chunk_size, std::size_t num_overlap) {
  return ChunkedRun{.channels = 2,
                    .chunk_size = chunk_size,
                    .num_overlap = num_overlap,
                    .stems = 2,
                    .stem_name = [](std::size_t s) { return fmt::format("stem_{}", s); },
                    .log = {.target = "chunk_driver_test",
                            .parameters = "parameters",
                            .starting = "starting",
                            .processed = "processed chunk",
                            .processed_every = 2,
                            .complete = "complete"}};
}

// The engines' own chunk sizes and overlaps: Tessel Core 588800 frames in two
// steps of 294400, Tessel Lite 261120 frames in four steps of 65280.
TEST(ChunkDriverTest, ChunksAndProgress) {
  struct Row {
    const char* name;
    std::size_t chunk_size, num_overlap, frames;
    std::size_t step;                    // frames between chunk starts
    std::vector<std::int64_t> percents;  // one per chunk, in order
  };
  const std::vector<Row> rows = {
      {"core: ten chunks", 588800, 2, 9 * 294400 + 1, 294400, {26, 33, 39, 46, 52, 59, 65, 72, 78, 85}},
      {"core: one step", 588800, 2, 294400, 294400, {85}},
      {"core: one step and a frame", 588800, 2, 294401, 294400, {52, 85}},
      {"lite: one chunk length", 261120, 4, 261120, 65280, {36, 52, 68, 85}},
      {"lite: 10 seconds", 261120, 4, 441000, 65280, {29, 38, 47, 57, 66, 75, 85}},
      {"lite: one frame", 261120, 4, 1, 65280, {85}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<float> song(2 * row.frames, 0.0f);
    std::vector<std::pair<std::string, std::int64_t>> progress;
    std::vector<std::size_t> starts;
    const auto result = separate_in_chunks(
        song, {.on_progress = [&](std::string_view stage, std::int64_t p) { progress.emplace_back(stage, p); }},
        run_of(row.chunk_size, row.num_overlap), [&](const ChunkWork& work) -> common::Result<void> {
          EXPECT_EQ(work.acc.size(), 4u);  // two stems of two channels
          EXPECT_EQ(work.window.size(), row.chunk_size);
          EXPECT_LE((work.start + row.chunk_size) * 2, work.padded.size());
          starts.push_back(work.start);
          return {};
        });
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_EQ(progress.size(), row.percents.size());
    ASSERT_EQ(starts.size(), row.percents.size());
    for (std::size_t k = 0; k < progress.size(); ++k) {
      EXPECT_EQ(progress[k].first, fmt::format("chunk_{}_of_{}", k + 1, progress.size()));
      EXPECT_EQ(progress[k].second, row.percents[k]);
      EXPECT_EQ(starts[k], k * row.step);
    }
    ASSERT_EQ(result->stems.size(), 2u);
    for (std::size_t s = 0; s < 2; ++s) {
      EXPECT_EQ(result->stems[s].name, fmt::format("stem_{}", s));
      EXPECT_EQ(result->stems[s].samples.size(), 2 * row.frames);
    }
  }
}

// How a run ends early: the cancel flag before a chunk, Cancelled raised in a
// chunk, a chunk's own error, an exception; and input without a whole frame.
TEST(ChunkDriverTest, CancelsAndFailures) {
  enum class Step { Adds, RaisesCancelled, ReturnsError, Throws };
  struct Row {
    const char* name;
    std::size_t samples;       // interleaved stereo
    bool cancelled_before;     // the flag is set before the call
    std::size_t cancel_after;  // the flag is set in this chunk's progress call; 0: never
    Step step;
    std::size_t chunks;              // steps run
    std::size_t progress;            // progress calls
    std::string_view kind, message;  // of the error; empty message: the run succeeds
    std::size_t stem_samples;        // of each stem, on success
  };
  const std::string_view cancelled = kCancelledText;
  const std::vector<Row> rows = {
      {"set before the call", 2 * 200, true, 0, Step::Adds, 0, 0, common::kCancelled, cancelled, 0},
      {"set after chunk 2", 2 * 200, false, 2, Step::Adds, 2, 2, common::kCancelled, cancelled, 0},
      {"raised inside a chunk", 2 * 200, false, 0, Step::RaisesCancelled, 1, 0, common::kCancelled, cancelled, 0},
      {"a chunk's error", 2 * 200, false, 0, Step::ReturnsError, 1, 0, "step", "the step failed", 0},
      {"an exception", 2 * 200, false, 0, Step::Throws, 1, 0, "", "out of tensors", 0},
      {"no whole frame", 1, false, 0, Step::Adds, 0, 0, "", "", 0},
      {"runs to the end", 2 * 200, false, 0, Step::Adds, 7, 7, "", "", 2 * 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto flag = std::make_shared<std::atomic<bool>>(row.cancelled_before);
    std::size_t chunks = 0, progress = 0;
    const std::vector<float> song(row.samples, 0.25f);
    const auto result = separate_in_chunks(song,
                                           {.on_progress =
                                                [&](std::string_view, std::int64_t) {
                                                  if (++progress == row.cancel_after) flag->store(true);
                                                },
                                            .cancel = flag},
                                           run_of(64, 2), [&](const ChunkWork&) -> common::Result<void> {
                                             ++chunks;
                                             switch (row.step) {
                                               case Step::Adds:
                                                 return {};
                                               case Step::RaisesCancelled:
                                                 throw Cancelled{};
                                               case Step::ReturnsError:
                                                 return common::fail("the step failed", "step");
                                               case Step::Throws:
                                                 throw std::runtime_error("out of tensors");
                                             }
                                             return {};
                                           });
    EXPECT_EQ(chunks, row.chunks);
    EXPECT_EQ(progress, row.progress);
    if (row.message.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      ASSERT_EQ(result->stems.size(), 2u);
      EXPECT_EQ(result->stems[0].samples.size(), row.stem_samples);
      EXPECT_EQ(result->stems[1].samples.size(), row.stem_samples);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind, row.kind);
      EXPECT_EQ(result.error().message, row.message);
    }
  }
}

}  // namespace
