/*
 * Checks the lite separation engine, first stage by stage against stored oracle tensors and then
 * end to end with an identity network. The oracle test does by hand what a run does for one chunk:
 * STFT per channel, packing into four planes, forward pass, and inverse STFT per instrument and
 * channel. The network works on bins 0 to 4095 only, so the top bin is dropped on the way in and
 * filled with zeros on the way out. The identity test then covers several chunks and their
 * crossfades through separate_with_network.
 */
#include "ovri/quib/music/tessel/lite/tessel_lite.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>

#include "ovri/quib/music/tessel/engine/chunking.h"
#include "quib/music/tessel/lite/network.h"
#include "tessel_test_support.h"

namespace {

using namespace ovri::quib::music::tessel;
using namespace ovri::quib::music::tessel::lite;
using namespace tessel_test;

// Interleaved stereo with a different pitch and level per channel, so that swapped or mixed
// channels show up in a comparison with the input.
std::vector<float> stereo_tones(std::size_t frames) {
  std::vector<float> x(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / 44100.0;
    x[2 * i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * t));
    x[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 1234.5 * t + 0.3));
  }
  return x;
}

// Compares out[i] (row-major over `shape`) with the oracle's values.
void expect_close(std::span<const double> expected, std::span<const float> actual, double tolerance, const char* what) {
  // Without equal sizes the loop would read past the shorter list. The assertion leaves this
  // helper only; the calling test goes on.
  ASSERT_EQ(expected.size(), actual.size()) << what;
  double worst = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::abs(expected[i] - actual[i]));
  EXPECT_LE(worst, tolerance) << what;
}

TEST(TesselLiteTest, ForwardMatchesOracle) {
  const auto dir = oracle("tessel_lite/c1_c4_g4_bn32");
  const auto weights = read_bytes(dir / "weights.safetensors");
  const auto keymap = split_keymap(read_text(dir / "keymap.txt"));
  ASSERT_EQ(keymap.size(), 319u);
  auto model = load_tessel_lite_weights(weights, choose_device(), keymap);
  ASSERT_TRUE(model.has_value()) << model.error().message;
  EXPECT_EQ(model->weights.size(), 319u);
  auto expected = engine::SafetensorsFile::open(dir / "expected.safetensors");
  ASSERT_TRUE(expected.has_value()) << (dir / "expected.safetensors") << ": " << expected.error().message;

  // Chunk 0: the song's 88200 frames, then zeros up to 261120.
  const auto song = read_f32(oracle("input_a") / "signal.f32");
  std::vector<float> padded(2 * model->chunk_size, 0.0f);
  std::copy(song.begin(), song.end(), padded.begin());
  const auto settings = model->stft_settings();
  // 261120 / 1024 + 1 = 256 frames and 8192 / 2 + 1 = 4097 bins, of which the network takes f =
  // 4096.
  const std::size_t t = 256, f = 4096, bins = 4097;
  engine::Spectrum stft_out[2];
  for (std::size_t c = 0; c < 2; ++c) {
    stft_out[c] = engine::stft_forward(settings, engine::copy_chunk_channel(padded, 2, 0, c, 0, model->chunk_size));
  }
  ASSERT_EQ(stft_out[0].frames, t);

  const auto sel_frames = as_indices(oracle_tensor(*expected, "sel_frames"));
  auto sel_bins = as_indices(oracle_tensor(*expected, "sel_bins"));
  const auto range_starts = as_indices(oracle_tensor(*expected, "range_starts"));
  {
    std::vector<float> re_frames, im_frames, re_bins, im_bins;
    for (std::size_t k = 0; k < bins; ++k) {
      for (auto fr : sel_frames) {
        re_frames.push_back(stft_out[0].real[k * t + fr]);
        im_frames.push_back(stft_out[0].imag[k * t + fr]);
      }
    }
    // The top bin is checked in the STFT only, so it goes into a copy. In sel_bins it would break
    // the network comparison below, where k = 4096 would index into the next plane.
    auto stft_bins = sel_bins;
    stft_bins.push_back(4096);
    for (auto k : stft_bins) {
      for (std::size_t fr = 0; fr < t; ++fr) {
        re_bins.push_back(stft_out[0].real[k * t + fr]);
        im_bins.push_back(stft_out[0].imag[k * t + fr]);
      }
    }
    expect_close(oracle_tensor(*expected, "stft.ch0.real.frames").values, re_frames, 5e-4, "stft real frames");
    expect_close(oracle_tensor(*expected, "stft.ch0.imag.frames").values, im_frames, 5e-4, "stft imag frames");
    expect_close(oracle_tensor(*expected, "stft.ch0.real.bins").values, re_bins, 5e-4, "stft real bins");
    expect_close(oracle_tensor(*expected, "stft.ch0.imag.bins").values, im_bins, 5e-4, "stft imag bins");
  }

  // Turns autograd tracking off on this thread until the test ends.
  c10::InferenceMode guard;
  // The memory is uninitialised; the loop below fills all four planes, two per channel.
  at::Tensor input = at::empty({1, 4, static_cast<std::int64_t>(f), static_cast<std::int64_t>(t)}, at::kFloat);
  for (std::size_t c = 0; c < 2; ++c) {
    // Bin-major planes make the first f * t floats exactly bins 0 to 4095, so one copy of 4096 *
    // 256 * 4 bytes leaves out the top bin. Indexing the tensor gives a view, so the bytes land in
    // input itself.
    std::memcpy(input[0][2 * c].data_ptr<float>(), stft_out[c].real.data(), f * t * 4);
    std::memcpy(input[0][2 * c + 1].data_ptr<float>(), stft_out[c].imag.data(), f * t * 4);
  }
  const at::Tensor out = tessel_lite_forward(*model, input).contiguous();
  ASSERT_EQ(out.sizes(), (at::IntArrayRef{1, 2, 4, 4096, 256}));
  const float* o = out.data_ptr<float>();
  // Flat index over instrument, plane, bin and frame: (1, 2, 3, 4) is ((1 * 4 + 2) * 4096 + 3) *
  // 256 + 4 = 6292228.
  auto at_ = [&](std::size_t i, std::size_t p, std::size_t k, std::size_t fr) {
    return o[((i * 4 + p) * f + k) * t + fr];
  };

  const auto exp_frames = oracle_tensor(*expected, "spec_out.frames");
  const auto exp_bins = oracle_tensor(*expected, "spec_out.bins");
  std::vector<float> got_frames, got_bins;
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t p = 0; p < 4; ++p) {
      for (std::size_t k = 0; k < f; ++k)
        for (auto fr : sel_frames) got_frames.push_back(at_(i, p, k, fr));
      for (auto k : sel_bins)
        for (std::size_t fr = 0; fr < t; ++fr) got_bins.push_back(at_(i, p, k, fr));
    }
  // The spectrum is not normalized, so the tolerance is taken relative to the largest expected
  // value.
  expect_close(exp_frames.values, got_frames, 1e-4 * max_abs(exp_frames.values), "spec_out.frames");
  expect_close(exp_bins.values, got_bins, 1e-4 * max_abs(exp_bins.values), "spec_out.bins");

  const auto exp_stats = oracle_tensor(*expected, "spec_out.stats");
  // Two instruments with four planes each: plane 5 is instrument 1, plane 1, with its statistics
  // at 20 to 23. The signed sum at offset 0 is left out, as cancellation makes a relative
  // tolerance on it meaningless.
  for (std::size_t plane = 0; plane < 8; ++plane) {
    const auto s = stats(std::span<const float>(o + plane * f * t, f * t));
    EXPECT_NEAR(s[1], exp_stats.values[plane * 4 + 1], 1e-5 * exp_stats.values[plane * 4 + 1]);
    EXPECT_NEAR(s[2], exp_stats.values[plane * 4 + 2], 1e-5 * exp_stats.values[plane * 4 + 2]);
    EXPECT_NEAR(s[3], exp_stats.values[plane * 4 + 3], 1e-4 * exp_stats.values[plane * 4 + 3]);
  }

  // The chunk signals: bins 0..4095 of each instrument and channel, bin 4096 zero, inverse STFT.
  const auto exp_ranges = oracle_tensor(*expected, "chunk_out.ranges");
  const auto exp_chunk_stats = oracle_tensor(*expected, "chunk_out.stats");
  std::vector<float> got_ranges;
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t c = 0; c < 2; ++c) {
      // Sized for all 4097 bins and zeroed; the copies fill the first 4096 rows, so the top bin
      // stays 0.
      std::vector<float> re(bins * t, 0.0f), im(bins * t, 0.0f);
      // Planes 2c and 2c + 1 are the real and imaginary part of channel c, the same order as in
      // the input. Instrument 1, channel 1 uses planes 6 and 7.
      std::copy_n(o + (i * 4 + 2 * c) * f * t, f * t, re.begin());
      std::copy_n(o + (i * 4 + 2 * c + 1) * f * t, f * t, im.begin());
      const auto y = engine::stft_inverse(settings, re, im, bins, t);
      // 255 hops of 1024 give back the full 261120 samples.
      ASSERT_EQ(y.size(), model->chunk_size);
      // Takes 1024 samples from each start, so a start may be at most 260096.
      for (auto start : range_starts) got_ranges.insert(got_ranges.end(), y.begin() + start, y.begin() + start + 1024);
      const auto s = stats(std::span<const float>(y));
      // Four statistics per signal, in the order instrument, then channel: instrument 1, channel 0
      // starts at 8.
      const std::size_t at_stats = (i * 2 + c) * 4;
      EXPECT_NEAR(s[1], exp_chunk_stats.values[at_stats + 1], 1e-5 * exp_chunk_stats.values[at_stats + 1]);
      EXPECT_NEAR(s[2], exp_chunk_stats.values[at_stats + 2], 1e-5 * exp_chunk_stats.values[at_stats + 2]);
    }
  expect_close(exp_ranges.values, got_ranges, 1e-6, "chunk_out.ranges");
}

// An identity network (each instrument returns the input spectrum) gives the
// song back in both stems, frame 0 aside (the crossfade starts at 0).
TEST(TesselLiteTest, IdentityNetworkReproducesInput) {
  TesselLiteModel model;
  const std::size_t frames = 300001;
  auto song = stereo_tones(frames);
  song.push_back(0.25f);  // a trailing odd sample is not part of the output
  ChunkCounter run;
  // Stacking on a new dimension 1 turns (1, 4, bins, frames) into (1, 2, 4, bins, frames), the
  // shape the real network returns.
  const auto result = separate_with_network(model, song, run.params(), run.counting([](const at::Tensor& input) {
    return at::stack({input, input}, 1);
  }));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(run.chunks, 5u);  // the engine's own chunk size and overlap
  EXPECT_EQ(run.last_stage, "chunk_5_of_5");
  ASSERT_EQ(result->stems.size(), 2u);
  EXPECT_EQ(result->stems[0].name, "vocals");
  EXPECT_EQ(result->stems[1].name, "other");
  for (const auto& stem : result->stems) {
    SCOPED_TRACE(stem.name);
    ASSERT_EQ(stem.samples.size(), 2 * frames);
    EXPECT_EQ(stem.samples[0], 0.0f);
    EXPECT_EQ(stem.samples[1], 0.0f);
    double worst = 0;
    // The first two samples are frame 0, checked above to be 0, so the comparison starts after
    // them.
    for (std::size_t i = 2; i < 2 * frames; ++i) worst = std::max(worst, double(std::abs(stem.samples[i] - song[i])));
    EXPECT_LT(worst, 1e-4);  // the dropped top bin is all the difference
  }
}

}  // namespace
