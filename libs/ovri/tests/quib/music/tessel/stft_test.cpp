/*
 * Checks the forward and inverse STFT against PyTorch and against small cases worked out by hand.
 * The PyTorch test writes its signals and a case list to a temporary directory, runs a Python
 * script over it, then reads the results back by case index. Spectra are flat bin-major planes, so
 * bin k of frame fr sits at k * frames + fr.
 */
#include "ovri/quib/music/tessel/engine/stft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "tessel_test_support.h"
#include "test_support/process.h"

namespace {

using namespace ovri::quib::music::tessel::engine;
using namespace tessel_test;

// The two tones peak near 0.6 together and the noise has a deviation of 0.05, so absolute
// tolerances such as 1e-5 apply to a signal of order one.
std::vector<float> test_signal(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    x[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 220.0 * t) + 0.2 * std::sin(2 * M_PI * 3150.5 * t)) +
           noise(rng);
  }
  return x;
}

// Compares only the common prefix, so a wrong length does not show here and callers check sizes
// themselves. The round trip relies on this: a 3001-sample input with hop 256 comes back as 2816
// samples, and the last 185 are left out.
double max_diff(std::span<const float> a, std::span<const float> b) {
  double m = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::abs(double(a[i]) - b[i]));
  return m;
}

double max_abs_f(std::span<const float> a) {
  double m = 0;
  for (float x : a) m = std::max(m, std::abs(double(x)));
  return m;
}

struct TorchCase {
  const char* name;
  std::size_t n_fft, hop;
  bool normalized;
  std::size_t length;
};

// Both transforms against Debian's PyTorch over one table; torch's
// spectrum is (bins, frames) row-major, which is our bin-major plane.
TEST(StftTest, MatchesTorchStftAndIstft) {
  const std::string python = "/usr/bin/python3";
  if (test_support::run({python, "-c", "import torch"}).exit_code != 0) GTEST_SKIP() << "python3-torch missing";

  const std::vector<TorchCase> cases = {
      {"lite chunk", 8192, 1024, false, 261120},
      {"core settings, short", 2048, 512, false, 44100},
      {"normalized", 2048, 512, true, 30000},
      {"length not a multiple of hop", 1024, 256, false, 3001},
      {"normalized, odd length", 512, 128, true, 4099},
      {"tiny reflection", 4, 1, false, 5},
      {"hop a quarter", 16, 4, false, 100},
  };
  test_support::TempDir dir;
  std::ofstream list(dir / "cases.txt");
  std::vector<std::vector<float>> inputs;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The same floats go to the script and, further down, to our transform; the seed differs per
    // case.
    inputs.push_back(test_signal(cases[i].length, 100 + static_cast<unsigned>(i)));
    write_f32(dir / ("case_" + std::to_string(i) + ".f32"), inputs.back());
    list << i << ' ' << cases[i].n_fft << ' ' << cases[i].hop << ' ' << (cases[i].normalized ? 1 : 0) << '\n';
  }
  // The script runs while this stream is still in scope, so without the close some rows could
  // still sit in its buffer.
  list.close();
  const auto script = test_support::source_dir() / "libs/ovri/tests/quib/music/tessel/stft_oracle.py";
  const auto ran = test_support::run({python, script.string(), dir.path().string()});
  ASSERT_EQ(ran.exit_code, 0) << ran.err;

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& row = cases[i];
    SCOPED_TRACE(row.name);
    const StftSettings settings{.n_fft = row.n_fft, .hop = row.hop, .win = row.n_fft, .normalized = row.normalized};
    const std::string base = "case_" + std::to_string(i);
    const auto stft_out = stft_forward(settings, inputs[i]);
    const auto bins = row.n_fft / 2 + 1;
    // Centred frames: a length of 3001 with hop 256 gives 11 + 1 = 12.
    EXPECT_EQ(stft_out.frames, row.length / row.hop + 1);
    const auto torch_re = read_f32(dir / (base + ".re"));
    const auto torch_im = read_f32(dir / (base + ".im"));
    ASSERT_EQ(torch_re.size(), bins * stft_out.frames);
    // The tolerance follows the largest value of the spectrum, since unnormalized values grow with
    // the window; the added 1e-6 keeps it above zero for a silent plane.
    const double scale = std::max(max_abs_f(torch_re), max_abs_f(torch_im));
    EXPECT_LE(max_diff(stft_out.real, torch_re), 2e-6 * scale + 1e-6);
    EXPECT_LE(max_diff(stft_out.imag, torch_im), 2e-6 * scale + 1e-6);

    // Inverse of our spectrum against torch's inverse of its own.
    const auto y = stft_inverse(settings, stft_out.real, stft_out.imag, bins, stft_out.frames);
    const auto torch_y = read_f32(dir / (base + ".inv"));
    ASSERT_EQ(y.size(), torch_y.size());
    // For example 44100 samples at hop 512 give 86 * 512 = 44032, and the last 68 are dropped.
    ASSERT_EQ(y.size(), row.hop * (row.length / row.hop));
    EXPECT_LE(max_diff(y, torch_y), 1e-5);
    // Round trip: the signal comes back, cut to a multiple of hop.
    EXPECT_LE(max_diff(y, inputs[i]), 1e-5);
  }
}

TEST(StftTest, EdgeCases) {
  // Periodic window: w[0] = 0, w[n/2] = 1, w[n-1] != 0.
  const auto w = hann_window(8192);
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_FLOAT_EQ(w[4096], 1.0f);
  EXPECT_GT(w[8191], 0.0f);

  // One sample pads with itself on both sides: one frame, bin 0 = 0.5 * sum(w) = 1 for n_fft 4.
  const StftSettings tiny{.n_fft = 4, .hop = 1, .win = 4};
  const std::vector<float> one{0.5f};
  // Hop 2 rather than tiny's 1: a single sample gives 1 / 2 + 1 = 1 frame, where hop 1 would give
  // 2.
  const auto stft_out = stft_forward({.n_fft = 4, .hop = 2, .win = 4}, one);
  EXPECT_EQ(stft_out.frames, 1u);
  EXPECT_FLOAT_EQ(stft_out.real[0], 1.0f);

  // Reflection: 1..5 with n_fft 4 pads to 3 2 1 2 3 4 5 4 3; frame 0's bin 0 is
  // 0*3 + 0.5*2 + 1*1 + 0.5*2 = 3, the last frame's 0*4 + 0.5*5 + 1*4 + 0.5*3 = 8.
  const std::vector<float> ramp{1, 2, 3, 4, 5};
  const auto r = stft_forward(tiny, ramp);
  ASSERT_EQ(r.frames, 6u);
  EXPECT_FLOAT_EQ(r.real[0], 3.0f);
  // With 6 frames per bin, index 5 is still bin 0, in the last frame.
  EXPECT_FLOAT_EQ(r.real[5], 8.0f);

  // The lite chunk: 256 frames, 4097 rows; normalized planes are 1/sqrt(n_fft) smaller
  // and both settings give the same signal back.
  const auto x = test_signal(261120, 7);
  StftSettings lite{.n_fft = 8192, .hop = 1024, .win = 8192};
  const auto plain = stft_forward(lite, x);
  EXPECT_EQ(plain.frames, 256u);
  EXPECT_EQ(plain.real.size(), 4097u * 256u);
  lite.normalized = true;
  const auto norm = stft_forward(lite, x);
  // Bin 100, frame 7 of the bin-major plane.
  EXPECT_NEAR(norm.real[100 * 256 + 7], plain.real[100 * 256 + 7] / std::sqrt(8192.0f), 1e-5);
  const auto back = stft_inverse(lite, norm.real, norm.imag, 4097, norm.frames);
  ASSERT_EQ(back.size(), x.size());
  EXPECT_LE(max_diff(back, x), 1e-5);

  // Uncentred: the first sample has a zero window-square sum and keeps 0.
  const StftSettings raw{.n_fft = 16, .hop = 4, .win = 16, .center = false};
  // 13 windows of 16 fit into 64 samples at hop 4, and 16 / 2 + 1 = 9 bins. Only the first window
  // reaches sample 0, where its weight is 0.
  const auto s = stft_forward(raw, test_signal(64, 3));
  const auto y = stft_inverse(raw, s.real, s.imag, 9, s.frames);
  ASSERT_EQ(y.size(), 16u + 4u * (s.frames - 1));
  EXPECT_EQ(y[0], 0.0f);
}

}  // namespace
