#include "ovri/quib/music/tessel/core/tessel_core.h"

#include <ATen/ATen.h>
#include <gtest/gtest.h>

#include <cmath>

#include "common/cancelled.h"
#include "ovri/quib/music/tessel/engine/chunking.h"
#include "quib/music/tessel/core/network.h"
#include "quib/music/tessel/weight_map_impl.h"
#include "tessel_test_support.h"

// jemalloc: keep freed pages for reuse instead of handing them back to the
// system, so the large short-lived buffers of a forward pass are not faulted in
// again and again.
extern "C" {
// jemalloc looks this variable up by name, so it needs C linkage and exactly this spelling. A
// decay time of -1 turns the purging of unused pages off. Under another allocator it is just an
// unused string.
const char* malloc_conf = "dirty_decay_ms:-1,muzzy_decay_ms:-1";
}

namespace {

using namespace ovri::quib::music::tessel;
using namespace ovri::quib::music::tessel::core;
using namespace tessel_test;

// Reports the largest absolute error once per tensor instead of once per element. A size mismatch
// ends this helper but not the calling test.
void expect_close(std::span<const double> expected, std::span<const float> actual, double tolerance, const char* what) {
  ASSERT_EQ(expected.size(), actual.size()) << what;
  double worst = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) worst = std::max(worst, std::abs(expected[i] - actual[i]));
  EXPECT_LE(worst, tolerance) << what;
}

// Entries are sum, sum of magnitudes, sum of squares and largest magnitude. The plain sum is not
// compared: values of opposite sign cancel in it, so a tolerance relative to it could become tiny.
// The other three are never negative, which keeps their tolerances valid.
void expect_stats(std::span<const float> values, std::span<const double> expected, const char* what) {
  const auto s = stats(values);
  EXPECT_NEAR(s[1], expected[1], 1e-5 * expected[1]) << what;
  EXPECT_NEAR(s[2], expected[2], 1e-5 * expected[2]) << what;
  EXPECT_NEAR(s[3], expected[3], 1e-4 * expected[3]) << what;
}

TEST(TesselCoreTest, BandLayout) {
  const auto widths = standard_band_widths();
  ASSERT_EQ(widths.size(), 62u);
  std::size_t offset = 0;
  std::vector<std::size_t> starts;
  for (auto w : widths) {
    // The offset is stored before the width is added, so starts[i] is the first bin of band i and
    // the final offset is the total of 1025 bins, 2048 / 2 + 1.
    starts.push_back(offset);
    offset += w;
  }
  EXPECT_EQ(offset, 1025u);
  EXPECT_EQ(starts[24], 48u);
  EXPECT_EQ(starts[36], 96u);
  EXPECT_EQ(starts[44], 192u);
  EXPECT_EQ(starts[52], 384u);
  EXPECT_EQ(starts[60], 768u);
  // In mask columns, four per bin: the last band starts at bin 896 and takes the remaining 129
  // bins, or 516 of the 4100 columns.
  EXPECT_EQ(4 * starts[61], 3584u);
}

// One forward pass of the oracle's depth-1 network over the oracle song (one
// chunk): the STFT, the band split, the final norm, the masks and the
// separated signal all match the reference implementation.
TEST(TesselCoreTest, ForwardAndSeparationMatchOracle) {
  const auto dir = oracle("tessel_core/c1_d16_depth1");
  const auto weights = read_bytes(dir / "weights.safetensors");
  const auto keymap = split_keymap(read_text(dir / "keymap.txt"));
  auto loaded = load_tessel_core_weights(weights, choose_device(), keymap);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
  TesselCoreModel& model = *loaded;
  // The fixture's network has one layer, so the depth is set by hand before any forward pass.
  model.depth = 1;
  EXPECT_EQ(model.weights.size(), 1697u);
  auto expected = engine::SafetensorsFile::open(dir / "expected.safetensors");
  ASSERT_TRUE(expected.has_value()) << (dir / "expected.safetensors") << ": " << expected.error().message;

  const auto song = read_f32(oracle("input_a") / "signal.f32");
  // The width is 4 * 1025: real and imaginary part for two channels in each bin.
  const std::size_t frames = song.size() / 2, t = 1151, bins = 1025, width = 4100;
  const auto sel_frames = as_indices(oracle_tensor(*expected, "sel_frames"));
  const auto sel_bins = as_indices(oracle_tensor(*expected, "sel_bins"));
  const auto sel_cols = as_indices(oracle_tensor(*expected, "sel_cols"));
  const auto range_starts = as_indices(oracle_tensor(*expected, "range_starts"));

  {
    // The song is shorter than a chunk and the rest stays zero. The copy needs the song to fit
    // into chunk_size frames.
    std::vector<float> padded(2 * model.chunk_size, 0.0f);
    std::copy(song.begin(), song.end(), padded.begin());
    const auto stft_out =
        engine::stft_forward(model.stft_settings(), engine::copy_chunk_channel(padded, 2, 0, 0, 0, model.chunk_size));
    ASSERT_EQ(stft_out.frames, t);
    std::vector<float> re_frames, im_frames, re_bins, im_bins;
    // The loop order has to match the oracle's row-major layout, because expect_close compares
    // flat lists: here bins outside and selected frames inside, below selected bins outside and
    // all frames inside.
    for (std::size_t k = 0; k < bins; ++k)
      for (auto fr : sel_frames) {
        re_frames.push_back(stft_out.real[k * t + fr]);
        im_frames.push_back(stft_out.imag[k * t + fr]);
      }
    for (auto k : sel_bins)
      for (std::size_t fr = 0; fr < t; ++fr) {
        re_bins.push_back(stft_out.real[k * t + fr]);
        im_bins.push_back(stft_out.imag[k * t + fr]);
      }
    expect_close(oracle_tensor(*expected, "stft.ch0.real.frames").values, re_frames, 1e-4, "stft real frames");
    expect_close(oracle_tensor(*expected, "stft.ch0.imag.frames").values, im_frames, 1e-4, "stft imag frames");
    expect_close(oracle_tensor(*expected, "stft.ch0.real.bins").values, re_bins, 1e-4, "stft real bins");
    expect_close(oracle_tensor(*expected, "stft.ch0.imag.bins").values, im_bins, 1e-4, "stft imag bins");
  }

  CoreTaps taps;
  // Assigning a tensor shares its storage, so these keep the chunk's input and masks alive after
  // the run. With several chunks they would hold the last one only.
  at::Tensor masks, chunk_input;
  std::vector<std::pair<std::string, std::int64_t>> progress;
  const auto result = separate_with_network(
      model, song, {.on_progress = [&](std::string_view s, std::int64_t p) { progress.emplace_back(s, p); }},
      [&](const at::Tensor& input) {
        chunk_input = input;
        masks = tessel_core_forward(model, input, {}, &taps);
        return masks;
      });
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // One progress entry also proves that the network ran on a single chunk, which the comparisons
  // of taps and masks below depend on.
  ASSERT_EQ(progress, (std::vector<std::pair<std::string, std::int64_t>>{{"chunk_1_of_1", 85}}));
  ASSERT_EQ(masks.sizes(), (at::IntArrayRef{1, 6, 1151, 4100}));
  // The values are read through a raw host pointer below.
  ASSERT_TRUE(masks.device().is_cpu());

  // Copies whole rows of 62 * D floats by pointer arithmetic, which needs the contiguous row-major
  // form. The batch index is left out, so this holds for a batch of one.
  auto pick_frames = [&](const at::Tensor& h) {  // (1, T, 62, D) at sel_frames
    const at::Tensor c = h.contiguous();
    const auto row = static_cast<std::size_t>(c.size(2) * c.size(3));
    const float* p = c.data_ptr<float>();
    std::vector<float> out;
    for (auto fr : sel_frames) out.insert(out.end(), p + fr * row, p + (fr + 1) * row);
    return out;
  };
  expect_close(oracle_tensor(*expected, "h.band_split.frames").values, pick_frames(taps.band_split), 5e-5,
               "h.band_split.frames");
  expect_close(oracle_tensor(*expected, "h.final_norm.frames").values, pick_frames(taps.final_norm), 5e-5,
               "h.final_norm.frames");
  // Named variables, because the spans passed on point into their storage. These statistics cover
  // all frames, not just the selected ones, and so catch errors between them.
  const at::Tensor band_split = taps.band_split.contiguous(), final_norm = taps.final_norm.contiguous();
  expect_stats({band_split.data_ptr<float>(), static_cast<std::size_t>(band_split.numel())},
               oracle_tensor(*expected, "h.band_split.stats").values, "h.band_split.stats");
  expect_stats({final_norm.data_ptr<float>(), static_cast<std::size_t>(final_norm.numel())},
               oracle_tensor(*expected, "h.final_norm.stats").values, "h.final_norm.stats");

  // The CPU kernels' masks, then the tensor form's (the road of other devices
  // and of weights the kernels do not take) on the same chunk.
  const auto mask_stats = oracle_tensor(*expected, "masks.stats");
  // Uses the input captured during the run, so both forms see identical values and are held to the
  // same tolerances.
  const at::Tensor tensor_masks = tessel_core_forward_tensors(model, chunk_input).contiguous();
  for (const auto& [form, all] : {std::pair{"kernels", masks}, std::pair{"tensors", tensor_masks}}) {
    SCOPED_TRACE(form);
    ASSERT_EQ(all.sizes(), (at::IntArrayRef{1, 6, 1151, 4100}));
    const float* m = all.data_ptr<float>();
    std::vector<float> got_frames, got_cols;
    for (std::size_t s = 0; s < 6; ++s) {
      // A stem takes 1151 * 4100 = 4719100 floats, so stem 2 starts at 9438200.
      const float* stem = m + s * t * width;
      for (auto fr : sel_frames) got_frames.insert(got_frames.end(), stem + fr * width, stem + (fr + 1) * width);
      for (std::size_t fr = 0; fr < t; ++fr)
        for (auto col : sel_cols) got_cols.push_back(stem[fr * width + col]);
      // The oracle stores four statistics per stem; stem 2 reads values 8 to 11.
      expect_stats({stem, t * width}, std::span(mask_stats.values).subspan(4 * s, 4), "masks.stats");
    }
    expect_close(oracle_tensor(*expected, "masks.frames").values, got_frames, 2e-5, "masks.frames");
    expect_close(oracle_tensor(*expected, "masks.cols").values, got_cols, 2e-5, "masks.cols");
  }

  // One chunk: each stem is the chunk signal y times w / max(w, 1e-8), so y
  // itself from frame 1 on; frame 0 is 0.
  const auto exp_ranges = oracle_tensor(*expected, "chunk_out.ranges");  // (6, 2, 3, 1024)
  ASSERT_EQ(result->stems.size(), 6u);
  double worst = 0;
  for (std::size_t s = 0; s < 6; ++s) {
    const auto& stem = result->stems[s];
    EXPECT_EQ(stem.name, tessel_core_stem_names()[s]);
    ASSERT_EQ(stem.samples.size(), 2 * frames);
    for (std::size_t c = 0; c < 2; ++c) {
      EXPECT_EQ(stem.samples[c], 0.0f);
      for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t j = 0; j < 1024; ++j) {
          const std::size_t f = range_starts[r] + j;
          // The output is 0 at frame 0 whatever the oracle holds there, and the stems end with the
          // song while the oracle's ranges can lie in the zero-padded rest of the chunk.
          if (f == 0 || f >= frames) continue;
          // The oracle index runs over stem, channel, range and position: stem 1, channel 0, range
          // 2, position 5 is (2 * 3 + 2) * 1024 + 5 = 8197. The stem itself is interleaved, hence
          // 2 * f + c.
          worst =
              std::max(worst, std::abs(exp_ranges.values[((s * 2 + c) * 3 + r) * 1024 + j] - stem.samples[2 * f + c]));
        }
    }
  }
  EXPECT_LE(worst, 2e-6);
}

TEST(TesselCoreTest, IdentityMasksReproduceInput) {
  TesselCoreModel model;
  const std::size_t frames = 600000;  // three chunks
  // The extra sample makes half a stereo frame; the stems below hold 2 * frames samples without
  // it.
  std::vector<float> song(2 * frames + 1);
  // Odd indices, the right channel, run at twice the rate of even ones, so swapped channels would
  // not pass.
  for (std::size_t i = 0; i < song.size(); ++i) song[i] = static_cast<float>(0.4 * std::sin(0.001 * i * (1 + i % 2)));
  const auto identity = [](const at::Tensor& input) {
    // Mask 1 + 0i on every bin of both channels.
    const auto one = at::tensor({1.0f, 0.0f, 1.0f, 0.0f}).repeat({input.size(2) / 4});
    // The four values repeat 1025 times to fill a row of 4100, then spread over six stems and all
    // frames. expand only sets strides of zero, so contiguous is needed to give the masks real
    // row-major memory.
    return one.expand({1, 6, input.size(1), input.size(2)}).contiguous();
  };
  ChunkCounter run;
  // Both callbacks hold a pointer to run, which therefore has to outlive this call.
  const auto result = separate_with_network(model, song, run.params(), run.counting(identity));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(run.chunks, 3u);  // the engine's own chunk size and overlap
  EXPECT_EQ(run.last_stage, "chunk_3_of_3");
  ASSERT_EQ(result->stems.size(), 6u);
  for (const auto& stem : result->stems) {
    SCOPED_TRACE(stem.name);
    ASSERT_EQ(stem.samples.size(), 2 * frames);
    EXPECT_EQ(stem.samples[0], 0.0f);
    double worst = 0;
    // Starts at index 2 because both samples of frame 0 come out as 0.
    for (std::size_t i = 2; i < 2 * frames; ++i) worst = std::max(worst, double(std::abs(stem.samples[i] - song[i])));
    EXPECT_LT(worst, 1e-5);
  }
}

// A cancel that arrives while a chunk runs stops the network between layers.
TEST(TesselCoreTest, CancelInsideTheNetwork) {
  const auto dir = oracle("tessel_core/c1_d16_depth1");
  const auto weights = read_bytes(dir / "weights.safetensors");
  auto model = load_tessel_core_weights(weights, Device::Cpu, split_keymap(read_text(dir / "keymap.txt")));
  ASSERT_TRUE(model.has_value());
  model->depth = 1;
  // One flag is shared by the run's parameters and the forward pass, so either can see the cancel.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  std::size_t calls = 0;
  const std::vector<float> song(2 * 1000, 0.1f);
  const auto result = separate_with_network(
      *model, song, {.on_progress = [&](std::string_view, std::int64_t) { ++calls; }, .cancel = flag},
      [&](const at::Tensor& input) {
        // Set inside the callable, when the chunk has already begun; the run cannot have been
        // stopped before its first chunk.
        flag->store(true);  // as if the cancel command arrived during the chunk
        return tessel_core_forward(*model, input, flag);
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, common::kCancelled);
  EXPECT_EQ(result.error().message, kCancelledText);
  // The cancelled chunk must not be reported as progress.
  EXPECT_EQ(calls, 0u);
}

// Masks of another shape than the input's (a weights file whose mask widths do
// not add up to the spectrum, or another stem count) fail the run instead of
// being read past their end.
TEST(TesselCoreTest, MasksOfAnotherShapeFailTheRun) {
  // A model without weights is enough here, as the callable replaces the network.
  TesselCoreModel model;
  struct Row {
    const char* name;
    std::vector<std::int64_t> shape;
    std::string message;
  };
  // 4096 columns are one bin short, 4 * 1024. The flat row has exactly the expected number of
  // elements, 6 * 1151 * 4100 = 28314600, so a check of the element count alone would let it
  // through.
  const std::vector<Row> rows = {
      {"narrower",
       {1, 6, 1151, 4096},
       "mask tensor of shape [1, 6, 1151, 4096] does not match the expected [1, 6, 1151, 4100]"},
      {"fewer stems",
       {1, 5, 1151, 4100},
       "mask tensor of shape [1, 5, 1151, 4100] does not match the expected [1, 6, 1151, 4100]"},
      {"fewer frames",
       {1, 6, 1150, 4100},
       "mask tensor of shape [1, 6, 1150, 4100] does not match the expected [1, 6, 1151, 4100]"},
      {"flat", {6 * 1151 * 4100}, "mask tensor of shape [28314600] does not match the expected [1, 6, 1151, 4100]"},
  };
  const std::vector<float> song(2 * 1000, 0.1f);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = separate_with_network(model, song, {}, [&](const at::Tensor&) { return at::zeros(row.shape); });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, row.message);
  }
}

TEST(TesselCoreTest, MissingWeightFailsTheRun) {
  TesselCoreModel model;
  const std::vector<float> song(2 * 100, 0.1f);
  // The default model holds no weights, so the network's lookup fails and has to come back as an
  // error result rather than as an exception.
  const auto result = separate_tessel_core(model, song);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, kWeightLookupFailed);
  // One sample is less than a stereo frame, so there is nothing to separate: the same weightless
  // model succeeds and returns six empty stems.
  const auto empty = separate_tessel_core(model, std::vector<float>{0.5f});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->stems.size(), 6u);
  EXPECT_TRUE(empty->stems[0].samples.empty());
}

}  // namespace
