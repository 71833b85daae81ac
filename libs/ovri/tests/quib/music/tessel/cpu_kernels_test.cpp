// The engines' thread setting and their parallel loop.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

#include "quib/music/tessel/engine/cpu/parallel.h"
#include "quib/music/tessel/engine/cpu/row_ops.h"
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

// A loop gets no more threads than it holds work for: a small one stays on
// the calling thread (no worker woken), a large one gets the whole team.
TEST(CpuThreadsTest, SmallLoopsRunOnTheCallingThread) {
  EXPECT_EQ(loop_threads(4, 16), 1);
  EXPECT_EQ(loop_threads(1, kMinWorkPerThread * 100), 1);
  EXPECT_EQ(loop_threads(1000, kMinWorkPerThread), std::min(1000, team_threads()));
  EXPECT_EQ(loop_threads(1000, 0), std::min(1000, team_threads()));
  EXPECT_EQ(loop_threads(2, kMinWorkPerThread / 2), 1);
  EXPECT_EQ(loop_threads(4, kMinWorkPerThread / 2), std::min(2, team_threads()));

  std::atomic<int> off_thread{0};
  parallel_for(
      64, [&](std::int64_t, int worker) { off_thread.fetch_add(worker != 0 ? 1 : 0); }, 8);
  EXPECT_EQ(off_thread.load(), 0);
}

// The team follows the processors other programs leave idle: their busy time
// is the machine's less this process's own.
TEST(CpuThreadsTest, TeamFollowsIdleProcessors) {
  const auto at = [](double wall, double busy, double own) {
    return ProcessorTimes{.wall = wall, .busy = busy, .own = own, .processors = 8, .running = 0};
  };
  // Quiet: only this process was busy (6 processor-seconds in 1 s).
  EXPECT_EQ(idle_team(at(10, 100, 20), at(11, 106, 26), 8), 8);
  // Four processors busy with another program, besides this process's own 4.
  EXPECT_EQ(idle_team(at(10, 100, 20), at(12, 116, 28), 8), 4);
  // Everything busy with others: one thread still runs.
  EXPECT_EQ(idle_team(at(10, 100, 20), at(11, 108, 20), 8), 1);
  // Never more than the limit.
  EXPECT_EQ(idle_team(at(10, 100, 20), at(11, 100, 20), 3), 3);
  // No earlier sample: the runnable threads of the moment (this one included).
  ProcessorTimes now = at(11, 0, 0);
  now.running = 3;
  EXPECT_EQ(idle_team(ProcessorTimes{}, now, 8), 6);
  // A real sample names the processors this process may run on.
  const ProcessorTimes sample = sample_processor_times();
  EXPECT_GE(sample.processors, 1);
  EXPECT_GT(sample.wall, 0);
}

// The element functions of the kernels against the C library's double
// precision ones, on rows whose width leaves a tail after the vectors, with a
// bias added first.
TEST(CpuRowOpsTest, ElementFunctionsMatchTheCLibrary) {
  struct Row {
    const char* name;
    double lo, hi;  // inputs spread evenly over [lo, hi]
    std::function<void(float*, std::int64_t, std::int64_t, std::int64_t, const float*)> kernel;
    std::function<double(double)> reference;
    double relative;  // allowed error, relative to the reference value
  };
  const std::vector<Row> rows = {
      {"gelu", -6, 6, bias_gelu_rows, [](double x) { return 0.5 * x * (1 + std::erf(x / std::sqrt(2.0))); }, 1e-5},
      {"tanh", -10, 10, bias_tanh_rows, [](double x) { return std::tanh(x); }, 5e-7},
      {"sigmoid", -30, 30, bias_sigmoid_rows, [](double x) { return 1 / (1 + std::exp(-x)); }, 5e-7},
  };
  const std::int64_t rows_n = 500, width = 37;
  std::vector<float> bias(width);
  for (std::int64_t j = 0; j < width; ++j) bias[static_cast<std::size_t>(j)] = 0.001f * static_cast<float>(j);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<float> x(static_cast<std::size_t>(rows_n * width));
    for (std::size_t i = 0; i < x.size(); ++i)
      x[i] = static_cast<float>(row.lo + (row.hi - row.lo) * static_cast<double>(i) / static_cast<double>(x.size()));
    std::vector<float> y = x;
    row.kernel(y.data(), width, rows_n, width, bias.data());
    double worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double in = static_cast<double>(x[i] + bias[i % width]);
      const double ref = row.reference(in);
      worst = std::max(worst, std::abs(y[i] - ref) / std::max(std::abs(ref), 1e-30));
    }
    EXPECT_LE(worst, row.relative);
  }

  // Softmax over rows of 37 of 40 stored values, against double precision
  // from the same 32-bit differences to the row's maximum.
  std::vector<float> s(20 * 40);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 30);
  std::vector<float> before = s;
  softmax_rows(s.data(), 40, 20, 37);
  double worst = 0;
  for (std::size_t r = 0; r < 20; ++r) {
    const float* in = before.data() + r * 40;
    const float m = *std::max_element(in, in + 37);
    double sum = 0;
    for (int j = 0; j < 37; ++j) sum += std::exp(static_cast<double>(in[j] - m));
    for (int j = 0; j < 37; ++j) {
      const double ref = std::exp(static_cast<double>(in[j] - m)) / sum;
      worst = std::max(worst, std::abs(s[r * 40 + j] - ref) / ref);
    }
    for (int j = 37; j < 40; ++j) EXPECT_EQ(s[r * 40 + j], in[j]);  // past n: untouched
  }
  EXPECT_LE(worst, 1e-6);
}

}  // namespace
