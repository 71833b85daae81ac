// The engine against the public reference implementation's outputs: one chunk
// of the oracle input, component by component and end to end.

#include <gtest/gtest.h>

#include <cmath>

#include "bsroformer_fixture.h"
#include "ovri/quib/music/tessel/engine/bsroformer/engine.h"
#include "ovri/quib/music/tessel/engine/bsroformer/separate.h"
#include "ovri/quib/music/tessel/engine/chunking.h"
#include "quib/music/tessel/engine/bsroformer/cpu_forward.h"
#include "quib/music/tessel/engine/bsroformer/modules.h"

namespace {

using namespace bsroformer_test;
using namespace ovri::quib::music::tessel::engine;
using namespace ovri::quib::music::tessel::engine::bsroformer;

// Returns the largest absolute difference between the two, element by element. Both are compared
// flat, in row-major order, so a different shape with the same count passes here; shapes that
// matter are asserted by the caller.
double max_diff(const tessel_test::OracleTensor& expected, const at::Tensor& actual) {
  const at::Tensor a = actual.to(at::kDouble).contiguous().flatten();
  EXPECT_EQ(static_cast<std::size_t>(a.numel()), expected.values.size());
  // EXPECT_EQ records a failure but doesn't leave the function. Returning infinity skips a
  // subtraction of unequal sizes and fails the caller's EXPECT_LE as well.
  if (static_cast<std::size_t>(a.numel()) != expected.values.size()) return INFINITY;
  const at::Tensor e = at::tensor(expected.values, at::kDouble);
  return (a - e).abs().max().item<double>();
}

class BsRoformerOracleTest : public ::testing::Test {
 protected:
  // A failed ASSERT ends SetUp, and gtest then doesn't run the test body, so the tests can
  // dereference both optionals without checking them.
  void SetUp() override {
    weights_ = fixture_weights();
    auto loaded = load_bsroformer_from_bytes(weights_, fixture_config(), "fp32");
    ASSERT_TRUE(loaded.has_value()) << fmt_separation_error(loaded.error());
    engine_.emplace(std::move(*loaded));
    auto file = SafetensorsFile::open(fixture_dir() / "expected.safetensors");
    ASSERT_TRUE(file.has_value()) << (fixture_dir() / "expected.safetensors") << ": " << file.error().message;
    expected_.emplace(std::move(*file));
    const auto input = fixture_input();
    chunk_.assign(input.begin(), input.begin() + 2 * 8192);
  }

  tessel_test::OracleTensor expected(std::string_view name) { return tessel_test::oracle_tensor(*expected_, name); }

  // Declared before the engine, so the bytes are destroyed after it.
  std::vector<std::byte> weights_;
  // Optional because the engine only comes out of a successful load in SetUp.
  std::optional<BsRoformerEngine> engine_;
  std::optional<SafetensorsFile> expected_;
  std::vector<float> chunk_;  // the first 8192 frames, interleaved stereo
};

TEST_F(BsRoformerOracleTest, LoadsEveryModule) {
  EXPECT_EQ(engine_->layer_count(), 2u);
  EXPECT_EQ(engine_->band_count(), 62u);
  EXPECT_EQ(engine_->stem_count(), 2u);
  EXPECT_EQ(engine_->device_name(), "cpu");
  EXPECT_EQ(engine_->dtype_name(), "Float");
}

// STFT, band split, each layer pair, final norm, masks and the per-stem chunk
// signal, each against the reference's tensor at the fixture's tolerance.
TEST_F(BsRoformerOracleTest, ComponentsMatchReference) {
  // Turns off gradient tracking for the whole test, as the module functions are called directly
  // here and not through separate_bsroformer.
  c10::InferenceMode guard;
  const auto& e = engine_->impl();
  // F is the feature count of one frame: 1025 bins x 2 channels x 2 parts = 4100.
  const std::size_t C = 2, bins = 1025, F = 4100;
  std::vector<Spectrum> spectra;
  for (std::size_t c = 0; c < C; ++c) {
    std::vector<float> ch(8192);
    // Takes one channel out of the interleaved chunk. For c = 1, sample 3 comes from index 3 * 2 +
    // 1 = 7.
    for (std::size_t i = 0; i < 8192; ++i) ch[i] = chunk_[i * C + c];
    spectra.push_back(stft_forward(e.stft, ch));
  }
  const std::size_t T = spectra[0].frames;
  // The shapes below have 17 written into them and from_blob doesn't check the size of the memory,
  // so the frame count must be settled first.
  ASSERT_EQ(T, 17u);
  EXPECT_LE(max_diff(expected("stft.ch0.real"), at::from_blob(spectra[0].real.data(), {1025, 17})), 1e-4);
  EXPECT_LE(max_diff(expected("stft.ch0.imag"), at::from_blob(spectra[0].imag.data(), {1025, 17})), 1e-4);

  std::vector<float> features(T * F);
  for (std::size_t t = 0; t < T; ++t)
    for (std::size_t k = 0; k < bins; ++k)
      for (std::size_t c = 0; c < C; ++c) {
        // Turns the spectra, stored bin by bin, into one row per frame. Within a row the order is
        // bin, channel, then real and imaginary part. For t = 1, k = 2, c = 1 the real part goes
        // to 4100 + 2 * (2 * 2 + 1) = 4110 and the imaginary part to 4111.
        features[t * F + 2 * (k * C + c)] = spectra[c].real[k * T + t];
        features[t * F + 2 * (k * C + c) + 1] = spectra[c].imag[k * T + t];
      }
  // The tensor only views the vector, so features must stay alive and unresized while input is
  // used.
  const at::Tensor input = at::from_blob(features.data(), {1, 17, 4100});

  at::Tensor h = forward_band_split(e.band_split, input);
  ASSERT_EQ(h.sizes(), (std::vector<std::int64_t>{1, 17, 62, 12}));
  EXPECT_LE(max_diff(expected("h.band_split"), h), 2e-5);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The time transformer attends along frames, so bands become the batch: 62 sequences of 17
    // frames with 12 values each.
    at::Tensor x = h.transpose(1, 2).contiguous().reshape({62, 17, 12});
    x = run_transformer_block(e.layers[i].time_transformer, x).reshape({1, 62, 17, 12});
    // For the frequency transformer the roles swap: 17 sequences of 62 bands. The axes have to be
    // transposed before the reshape; a reshape alone would keep the memory order and mix bands
    // with frames.
    x = x.transpose(1, 2).contiguous().reshape({17, 62, 12});
    h = run_transformer_block(e.layers[i].freq_transformer, x).reshape({1, 17, 62, 12});
    EXPECT_LE(max_diff(expected(fmt::format("h.after_layer{}", i)), h), 2e-5);
  }
  h = rms_norm_forward(e.final_norm, h);
  EXPECT_LE(max_diff(expected("h.final_norm"), h), 2e-5);

  const at::Tensor masks =
      at::stack({forward_mask_estimator(e.mask_estimators[0], h), forward_mask_estimator(e.mask_estimators[1], h)}, 1);
  EXPECT_LE(max_diff(expected("masks"), masks), 2e-5);

  // The CPU kernels' form of the same network: h between the layer pairs and
  // the masks.
  std::vector<float> after_layer0;
  // The hook runs before a layer pair, so what it sees at i = 1 is the state after pair 0. It
  // copies the values because the pointer belongs to the running network. A limit of 2 lets both
  // pairs run.
  const auto cpu_masks = network_forward_cpu(
      e, input, {.layer_limit = 2, .before_layer = [&](std::size_t i, const float* x, std::size_t n) {
                   if (i == 1) after_layer0.assign(x, x + n);
                 }});
  ASSERT_TRUE(cpu_masks.has_value());
  EXPECT_LE(max_diff(expected("h.after_layer0"), at::from_blob(after_layer0.data(), {17, 62, 12})), 2e-5);
  EXPECT_LE(max_diff(expected("masks"), *cpu_masks), 2e-5);

  // Mask x spectrum, then the inverse STFT: the chunk signal before crossfade.
  const at::Tensor m = masks.contiguous();
  // The pointer is into m's memory, and the index arithmetic below needs m to be contiguous.
  const float* mp = m.data_ptr<float>();
  std::vector<float> out;
  for (std::size_t s = 0; s < 2; ++s)
    for (std::size_t c = 0; c < C; ++c) {
      std::vector<float> yr(bins * T), yi(bins * T);
      for (std::size_t t = 0; t < T; ++t)
        for (std::size_t k = 0; k < bins; ++k) {
          // The layout is the one of the features with the stem in front: stem 1 starts at 17 *
          // 4100 = 69700.
          const float mr = mp[(s * T + t) * F + 2 * (k * C + c)], mi = mp[(s * T + t) * F + 2 * (k * C + c) + 1];
          const float xr = spectra[c].real[k * T + t], xi = spectra[c].imag[k * T + t];
          // A complex product: mask 1 + 2i times bin 3 + 4i gives 3 - 8 = -5 here and 6 + 4 = 10
          // for the imaginary part below.
          yr[k * T + t] = mr * xr - mi * xi;
          yi[k * T + t] = mi * xr + mr * xi;
        }
      const auto y = stft_inverse(e.stft, yr, yi, bins, T);
      ASSERT_EQ(y.size(), 8192u);
      // Appending in loop order gives stem, channel, sample, which is the order of the {2, 2,
      // 8192} view compared below.
      out.insert(out.end(), y.begin(), y.end());
    }
  EXPECT_LE(max_diff(expected("chunk_out"), at::from_blob(out.data(), {2, 2, 8192})), 2e-6);
}

// One chunk end to end: with 8192 frames the plan has a single chunk, and the
// crossfade divides out again everywhere but sample 0 (window 0 there).
TEST_F(BsRoformerOracleTest, OneChunkSeparationMatchesReference) {
  auto result = separate_bsroformer(*engine_, chunk_);
  ASSERT_TRUE(result.has_value()) << fmt_separation_error(result.error());
  ASSERT_EQ(result->stems.size(), 2u);
  const auto want = expected("chunk_out");
  double worst = 0;
  for (std::size_t s = 0; s < 2; ++s) {
    const auto& stem = result->stems[s];
    EXPECT_EQ(stem.name, fmt::format("stem_{}", s));
    ASSERT_EQ(stem.channels, 2u);
    ASSERT_EQ(stem.frames, 8192u);
    for (std::size_t c = 0; c < 2; ++c) {
      // Sample 0 must be exactly zero and is left out of the comparison below, since the reference
      // signal was taken before the crossfade.
      EXPECT_EQ(stem.channel(c)[0], 0.0f);
      for (std::size_t i = 1; i < 8192; ++i) {
        // The reference is flat in the order stem, channel, sample: stem 1, channel 0, sample 5 is
        // at 2 * 8192 + 5 = 16389.
        worst = std::max(worst, std::abs(stem.channel(c)[i] - want.values[(s * 2 + c) * 8192 + i]));
      }
    }
  }
  EXPECT_LE(worst, 2e-6);
}

}  // namespace
