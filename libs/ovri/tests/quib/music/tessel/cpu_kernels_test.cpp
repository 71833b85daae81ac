// The engines' thread setting and their parallel loop.

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "quib/music/tessel/engine/cpu/parallel.h"
#include "quib/music/tessel/engine/cpu/threads.h"

namespace {

using namespace ovri::quib::music::tessel::engine::cpu;

TEST(CpuThreadsTest, SettingText) {
  struct Row {
    const char* text;
    int threads;
  };
  const std::vector<Row> rows = {
      {"4", 4},  {"1", 1},  {"1024", 1024}, {"0", 6}, {"1025", 6},  {"-2", 6},
      {"+4", 6}, {"4x", 6}, {" 4", 6},      {"", 6},  {nullptr, 6}, {"99999999999", 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text ? row.text : "(unset)");
    EXPECT_EQ(thread_setting(row.text, 6), row.threads);
  }
  EXPECT_GE(compute_threads(), 1);
}

// Every task runs once, on a worker index below the thread count; a task's
// exception comes back to the caller instead of ending the process.
TEST(CpuThreadsTest, ParallelForRunsEveryTaskAndReturnsItsFailure) {
  std::vector<std::atomic<int>> runs(1000);
  std::atomic<int> bad_worker{0};
  parallel_for(1000, [&](std::int64_t task, int worker) {
    runs[static_cast<std::size_t>(task)].fetch_add(1);
    if (worker < 0 || worker >= compute_threads()) bad_worker.fetch_add(1);
  });
  for (const auto& r : runs) EXPECT_EQ(r.load(), 1);
  EXPECT_EQ(bad_worker.load(), 0);

  try {
    parallel_for(1000, [&](std::int64_t task, int) {
      if (task == 3) throw std::runtime_error("task 3 failed");
    });
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 3 failed");
  }
}

}  // namespace
