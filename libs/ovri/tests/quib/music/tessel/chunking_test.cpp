/*
 * Checks the arithmetic that cuts a long signal into overlapping chunks and joins them again. One
 * test covers the fade weights, one the chunk starts and padded lengths under two different rules,
 * and one the copying of a channel out of interleaved samples and the weighted adding back.
 */
#include "ovri/quib/music/tessel/engine/chunking.h"

#include <gtest/gtest.h>

namespace {

using namespace ovri::quib::music::tessel::engine;

// The rise takes n / 2 samples and the fall the remaining n - n / 2, so length 5 climbs in halves
// and falls in thirds. With n = 1 the rise is empty and the weight is 1.
TEST(ChunkingTest, CrossfadeWindow) {
  struct Row {
    std::size_t n;
    std::vector<float> expected;
  };
  const std::vector<Row> rows = {
      {8, {0, 0.25f, 0.5f, 0.75f, 1, 0.75f, 0.5f, 0.25f}},
      {5, {0, 0.5f, 1, 1.0f - 1.0f / 3.0f, 1.0f - 2.0f / 3.0f}},
      {1, {1}},
      {0, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.n);
    EXPECT_EQ(build_crossfade_window(row.n), row.expected);
  }
  const auto big = build_crossfade_window(588800);
  EXPECT_EQ(big[0], 0.0f);
  EXPECT_EQ(big[294400], 1.0f);
  EXPECT_NEAR(big.back(), 1.0f / 294400.0f, 1e-9);
}

TEST(ChunkingTest, ChunkPlans) {
  struct Row {
    const char* name;
    std::size_t frames, chunk, overlap;
    std::size_t step, padded, count;
  };
  // The count is frames / step rounded up, and padded is chunk + (count - 1) * step: 441000 /
  // 65280 rounds up to 7.
  const std::vector<Row> end_padded = {
      {"lite, 100000 frames", 100000, 261120, 4, 65280, 326400, 2},
      {"lite, one chunk length", 261120, 261120, 4, 65280, 456960, 4},
      {"lite, 10 s", 441000, 261120, 4, 65280, 261120 + 6 * 65280, 7},
      {"exact multiple of step", 3 * 65280, 261120, 4, 65280, 261120 + 2 * 65280, 3},
      {"core, one frame", 1, 588800, 2, 294400, 588800, 1},
      {"core, one step", 294400, 588800, 2, 294400, 588800, 1},
      {"core, one step and a frame", 294401, 588800, 2, 294400, 883200, 2},
      {"core, 3 minutes", 7938000, 588800, 2, 294400, 588800 + 26 * 294400, 27},
      {"core oracle song", 88200, 588800, 2, 294400, 588800, 1},
  };
  for (const auto& row : end_padded) {
    SCOPED_TRACE(row.name);
    const auto plan = end_padded_plan(row.frames, row.chunk, row.overlap);
    EXPECT_EQ(plan.step, row.step);
    EXPECT_EQ(plan.padded, row.padded);
    EXPECT_EQ(plan.chunk_count, row.count);
    EXPECT_EQ(plan.start(plan.chunk_count - 1) + row.chunk, plan.padded);  // the last chunk ends at P
  }

  struct AlignedRow {
    const char* name;
    std::size_t frames, chunk, overlap, padded;
    std::vector<std::size_t> starts;
  };
  // Here padded is frames rounded up to whole steps. Chunk 10 with overlap 3 has step 3, so 10
  // frames pad to 12 and the last start is 12 - 10 = 2, not 3.
  const std::vector<AlignedRow> aligned = {
      {"P smaller than a chunk", 5, 10, 2, 5, {0}},
      {"chunk not a multiple of overlap", 10, 10, 3, 12, {0, 2}},
      {"exact fit", 20, 10, 2, 20, {0, 5, 10}},
      {"one past a step", 21, 10, 2, 25, {0, 5, 10, 15}},
  };
  for (const auto& row : aligned) {
    SCOPED_TRACE(row.name);
    const auto plan = step_aligned_plan(row.frames, row.chunk, row.overlap);
    EXPECT_EQ(plan.padded, row.padded);
    EXPECT_EQ(plan.starts, row.starts);
  }
}

TEST(ChunkingTest, CopyAndOverlapAdd) {
  const std::vector<float> interleaved{0, 10, 1, 11, 2, 12, 3, 13};
  EXPECT_EQ(copy_chunk_channel(interleaved, 2, 1, 1, 0, 3), (std::vector<float>{11, 12, 13}));
  // The last argument acts as an end, not a length: 1 to 3 gives two samples.
  EXPECT_EQ(copy_chunk_channel(interleaved, 2, 0, 0, 1, 3), (std::vector<float>{1, 2}));

  // Positions past the accumulator's end are skipped.
  std::vector<float> acc(5, 0.0f);
  const std::vector<float> chunk{1, 1, 1, 1};
  const std::vector<float> window{0, 0.5f, 1, 0.5f};
  overlap_add(acc, 3, chunk, window);
  EXPECT_EQ(acc, (std::vector<float>{0, 0, 0, 0, 0.5f}));
}

}  // namespace
