// The SCNet network: every stage against the oracle's taps, the building
// blocks against the tensor library's own layers, its bounds, its loader and a
// chunk through the engine facade.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "bsroformer/bsroformer_fixture.h"
#include "ovri/quib/music/tessel/engine/model/separation_engine.h"
#include "ovri/quib/music/tessel/engine/scnet/scnet_network.h"
#include "quib/music/tessel/engine/scnet/decoder.h"
#include "quib/music/tessel/engine/scnet/encoder.h"
#include "quib/music/tessel/engine/scnet/fft.h"
#include "quib/music/tessel/engine/scnet/network_impl.h"
#include "quib/music/tessel/engine/scnet/separation.h"
#include "safetensors_builder.h"
#include "tessel_test_support.h"

namespace {

using namespace ovri::quib::music::tessel::engine;
using namespace ovri::quib::music::tessel::engine::scnet;
using bsroformer_test::LogCapture;
namespace model = ovri::quib::music::tessel::engine::model;

// Folder of the recorded reference run. The sizes, weights, input, expected taps and tolerances
// used below are read from here.
std::filesystem::path fixture_dir() { return tessel_test::oracle("scnet/c1_s2_d4-8-16_nfft256"); }

// Parsed afresh on each call, so a caller such as sizes_with in LoaderErrors can change its copy
// without touching the next reader's.
nlohmann::json readme() { return nlohmann::json::parse(tessel_test::read_text(fixture_dir() / "README.json")); }

// The published constructor's arguments, as the sizes file holds them.
std::string fixture_sizes() { return readme().at("reference_constructor").dump(); }

// Widens the values to 64-bit floats while copying and rounds once to 32-bit at the end. The
// buffer from at::empty is uninitialised and sized by the shape, so the value count must equal the
// product of the dimensions.
at::Tensor to_tensor(const tessel_test::OracleTensor& t) {
  std::vector<std::int64_t> shape(t.shape.begin(), t.shape.end());
  at::Tensor out = at::empty(shape, at::kDouble);
  std::copy(t.values.begin(), t.values.end(), out.data_ptr<double>());
  return out.to(at::kFloat);
}

// The subtraction broadcasts, so shapes that differ can still give a number: compare the sizes
// first where that matters. A NaN on either side carries through max and fails an EXPECT_LE on the
// result.
double max_abs_diff(const at::Tensor& a, const at::Tensor& b) {
  return (a.to(at::kDouble) - b.to(at::kDouble)).abs().max().item<double>();
}

// Gives the signed sizes as unsigned ones, so they compare directly with the size_t vectors of the
// expectations.
std::vector<std::size_t> sizes_of(const at::Tensor& t) {
  std::vector<std::size_t> out;
  for (auto s : t.sizes()) out.push_back(static_cast<std::size_t>(s));
  return out;
}

class ScnetTest : public ::testing::Test {
 protected:
  // The intra-op thread count is a setting of the whole process, so it is set again before each
  // test of this fixture.
  void SetUp() override { at::set_num_threads(2); }
};

// Opens the reference files once per object and converts a tensor on request. The taps are looked
// up by name, such as enc.0.skip, and the same name selects the tolerance.
class ScnetOracle {
 public:
  ScnetOracle()
      : weights_(tessel_test::read_bytes(fixture_dir() / "weights.safetensors")),
        expected_(tessel_test::open_safetensors(fixture_dir() / "expected.safetensors")),
        input_file_(tessel_test::open_safetensors(fixture_dir() / "input.safetensors")),
        tolerances_(readme().at("suggested_tolerance").at("per_tensor")) {}

  std::vector<std::byte> weights() const { return weights_; }
  at::Tensor input() const { return to_tensor(tessel_test::oracle_tensor(input_file_, "input")); }
  at::Tensor expected(const std::string& name) const { return to_tensor(tessel_test::oracle_tensor(expected_, name)); }
  std::vector<std::size_t> indices(const std::string& name) const {
    return tessel_test::as_indices(tessel_test::oracle_tensor(expected_, name));
  }
  // The shape and the values within the fixture's tolerance for that tap.
  void check(const std::string& name, const at::Tensor& got) const {
    // The shapes are asserted before the values because max_abs_diff would broadcast. A failed
    // assertion leaves only this function: the calling test goes on to its next tap. A name
    // without a listed tolerance throws from at().
    SCOPED_TRACE(name);
    const at::Tensor want = expected(name);
    ASSERT_EQ(sizes_of(got), sizes_of(want));
    EXPECT_LE(max_abs_diff(got, want), tolerances_.at(name).get<double>());
  }

 private:
  std::vector<std::byte> weights_;
  SafetensorsFile expected_;
  SafetensorsFile input_file_;
  nlohmann::json tolerances_;
};

// Runs the stages by hand, each on the output computed by the one before and not on the oracle's
// tap, so a deviation travels onward and the first failing tap points at its source. The same
// network then runs once more in a single call, which checks the wiring between the stages.
TEST_F(ScnetTest, EveryStageMatchesTheOracle) {
  const ScnetOracle oracle;
  const auto network = load_scnet_network(fixture_sizes(), oracle.weights());
  ASSERT_TRUE(network.has_value()) << fmt_separation_error(network.error());
  EXPECT_EQ(network->encoder_layer_count(), 2u);
  EXPECT_EQ(network->separation_layer_count(), 2u);
  EXPECT_EQ(network->decoder_layer_count(), 2u);
  const ScnetModel& m = network->impl().model;
  c10::InferenceMode guard;

  at::Tensor x = oracle.input();
  std::vector<EncoderOutput> saved;
  for (std::size_t e = 0; e < m.encoder_layers.size(); ++e) {
    // Axis 2 is frequency. With ratios 0.2 and 0.35 the first layer's 129 bins are cut at 0, 26,
    // 71 and 129, which makes bands of 26, 45 and 58 bins.
    const auto& layer = m.encoder_layers[e];
    const auto [s1, s2] = band_borders(x.size(2), layer.split_ratios[0], layer.split_ratios[1]);
    const std::array<std::int64_t, 4> cuts{0, s1, s2, x.size(2)};
    for (std::size_t i = 0; i < 3; ++i) {
      // The down-sampling is checked on its own first, on the same x that the full layer gets
      // below, which tells a wrong band cut or padding from an error in the later parts of the
      // layer.
      oracle.check(fmt::format("enc.{}.band{}.down", e, i),
                   downsample_band(layer, i, x.narrow(2, cuts[i], cuts[i + 1] - cuts[i])));
    }
    EncoderOutput out = encoder_layer_forward(layer, x);
    oracle.check(fmt::format("enc.{}.skip", e), out.skip);
    oracle.check(fmt::format("enc.{}.out", e), out.output);
    // Sizes are the band lengths after down-sampling and widths those before it. They are
    // integers, so they are compared exactly, and the decoder needs both to undo the layer.
    EXPECT_EQ(out.sizes, oracle.indices(fmt::format("enc.{}.sizes", e)));
    EXPECT_EQ(out.widths, oracle.indices(fmt::format("enc.{}.widths", e)));
    // Tensors are reference-counted handles, so x stays valid when out is moved into the list on
    // the next line.
    x = out.output;
    saved.push_back(std::move(out));
  }
  for (std::size_t i = 0; i < m.num_separation_layers; ++i) {
    // The module's two halves are called separately to check the tap between them; the time half
    // must read the frequency half's result.
    const at::Tensor freq = dual_path_frequency(m.dual_path_modules[i], x);
    oracle.check(fmt::format("sep.{}.dp_freq", i), freq);
    x = dual_path_time(m.dual_path_modules[i], freq);
    oracle.check(fmt::format("sep.{}.dp", i), x);
    x = feature_conversion_forward(m.feature_conversions[i], x);
    oracle.check(fmt::format("sep.{}.fc", i), x);
  }
  for (std::size_t j = 0; j < m.decoder_layers.size(); ++j) {
    const auto& layer = m.decoder_layers[j];
    // The decoder takes the skips in reverse: with two layers, decoder 0 uses encoder 1 and
    // decoder 1 uses encoder 0. This needs at least as many encoder as decoder layers, or the
    // unsigned index wraps.
    const EncoderOutput& skip = saved[saved.size() - 1 - j];
    x = fusion_forward(layer, x, skip.skip);
    oracle.check(fmt::format("dec.{}.fusion", j), x);
    // The cuts are in down-sampled rows, hence sizes and not widths. The third band takes what is
    // left of the axis.
    const std::array<std::int64_t, 4> cuts{0, static_cast<std::int64_t>(skip.sizes[0]),
                                           static_cast<std::int64_t>(skip.sizes[0] + skip.sizes[1]), x.size(2)};
    // These are the bands before trimming; upsample_bands below starts again from the same fused
    // x, trims each band to its width and joins them.
    for (std::size_t i = 0; i < 3; ++i) {
      oracle.check(fmt::format("dec.{}.band{}.up", j, i),
                   upsample_band(x.narrow(2, cuts[i], cuts[i + 1] - cuts[i]), layer.band_weights[i],
                                 layer.band_biases[i], layer.band_strides[i]));
    }
    x = upsample_bands(layer, x, skip.sizes, skip.widths);
    oracle.check(fmt::format("dec.{}.out", j), x);
  }

  // The whole pass as the facade runs it.
  const at::Tensor input = oracle.input();
  // One chunk of 4 planes, 129 frequency bins and 34 frames, 17544 values in the order of the
  // contiguous input tensor.
  model::ChunkTensor chunk{{1, 4, 129, 34}, {}};
  chunk.values.assign(input.data_ptr<float>(), input.data_ptr<float>() + input.numel());
  LogCapture::instance().mark();
  const auto out = run_scnet_chunk(*network, chunk);
  ASSERT_TRUE(out.has_value()) << fmt_separation_error(out.error());
  EXPECT_EQ(out->shape, (std::array<std::size_t, 4>{1, 8, 129, 34}));
  // The tensor only borrows the values, so out must outlive got. The const_cast is there because
  // from_blob takes a mutable pointer; nothing is written through it.
  const at::Tensor got = at::from_blob(const_cast<float*>(out->values.data()), {1, 8, 129, 34}, at::kFloat);
  oracle.check("output", got);
  // Statistics after every stage, in order.
  const std::string log = LogCapture::instance().since_mark();
  // Each search starts where the last stage was found, so a stage logged before its predecessor is
  // not found and fails the test.
  std::size_t at = 0;
  for (const char* stage : {"stage=encoder[0]", "stage=encoder[1]", "stage=sep_input", "stage=dp_module[0]",
                            "stage=feat_conv[0]", "stage=dp_module[1]", "stage=feat_conv[1]", "stage=sep_output",
                            "stage=decoder[0]", "stage=decoder[1] shape=[1, 8, 129, 34]"}) {
    const auto found = log.find(stage, at);
    ASSERT_NE(found, std::string::npos) << stage << "\n" << log;
    at = found;
  }
}

TEST_F(ScnetTest, BandBordersAndPadding) {
  struct Borders {
    std::int64_t f;
    float r0, r1;
    std::array<std::int64_t, 2> borders;
  };
  // Both borders are rounded up, the second from the sum of the ratios: 0.25 x 1025 = 256.25 gives
  // 257, and 0.75 x 1025 = 768.75 gives 769.
  for (const Borders& row : std::vector<Borders>{{1025, 0.25f, 0.5f, {257, 769}},
                                                 {1025, 0.2f, 0.3f, {205, 513}},
                                                 {129, 0.2f, 0.35f, {26, 71}},
                                                 {2049, 0.175f, 0.392f, {359, 1162}}}) {
    SCOPED_TRACE(row.f);
    EXPECT_EQ(band_borders(row.f, row.r0, row.r1), row.borders);
  }
  // The same 32-bit ratio multiplied in 64-bit arithmetic would give 206.
  EXPECT_EQ(static_cast<std::int64_t>(std::ceil(static_cast<double>(0.2f) * 1025.0)), 206);

  struct Padding {
    std::size_t size, stride, kernel;
    std::array<std::int64_t, 2> pad;
  };
  // At stride 1 the padding totals kernel - 1, so kernel 4 gives 3, split 1 and 2 with the odd one
  // at the end. In the other rows it fills the size up to a multiple of the stride: 205 + 3 = 208,
  // 45 + 1 = 46, and 308 needs none.
  for (const Padding& row : std::vector<Padding>{
           {10, 1, 3, {1, 1}}, {10, 1, 4, {1, 2}}, {205, 4, 4, {1, 2}}, {308, 4, 4, {0, 0}}, {45, 2, 4, {0, 1}}}) {
    SCOPED_TRACE(row.size);
    EXPECT_EQ(band_padding(row.size, row.stride, row.kernel), row.pad);
  }
}

// Stride 1 is the library's transposed convolution; other strides equal the
// library's transposed convolution of the reversed kernel.
TEST_F(ScnetTest, UpsampleBand) {
  c10::InferenceMode guard;
  struct Row {
    // Length is the band's down-sampled length and up its full up-sampled one, (length - 1) x
    // stride + kernel: 51 x 4 + 4 = 208. Dist is the number of rows cut at the front, (up - width)
    // / 2 rounded down: (208 - 205) / 2 gives 1.
    std::size_t stride, kernel, length, width;
    std::int64_t up, dist;
  };
  for (const Row& row : std::vector<Row>{{1, 3, 10, 10, 12, 1}, {4, 4, 52, 205, 208, 1}, {2, 4, 22, 45, 46, 0}}) {
    SCOPED_TRACE(row.stride);
    // A fixed seed per row keeps the random band, kernel and bias the same on each run.
    at::manual_seed(static_cast<std::uint64_t>(row.length));
    const at::Tensor band = at::randn({1, 3, static_cast<std::int64_t>(row.length), 2});
    // Transposed convolutions store the input channels first, so this kernel maps 3 channels to 2.
    const at::Tensor kernel = at::randn({3, 2, static_cast<std::int64_t>(row.kernel), 1});
    const at::Tensor bias = at::randn({2});
    const at::Tensor got = upsample_band(band, kernel, bias, row.stride);
    // The library's 1-D layer knows no frame axis, so the 2 frames become the batch: [1, 3,
    // length, 2] turns into [2, 3, length]. The reshape and permute after the convolution undo
    // this.
    const at::Tensor rows = band.permute({0, 3, 1, 2}).reshape({2, 3, static_cast<std::int64_t>(row.length)});
    at::Tensor w = kernel.squeeze(3);
    // Only the strided rows are compared with a reversed kernel; at stride 1 a flip here would
    // make the reference differ.
    if (row.stride != 1) w = w.flip({2});
    const at::Tensor want = at::conv_transpose1d(rows, w, bias, {static_cast<std::int64_t>(row.stride)})
                                .reshape({1, 2, 2, row.up})
                                .permute({0, 2, 3, 1});
    ASSERT_EQ(got.size(2), row.up);
    EXPECT_LE(max_abs_diff(got, want), 1e-5);

    // Three such bands, each trimmed symmetrically to its width.
    ScnetDecoderLayer layer;
    // Equal kernels, biases and strides in all three bands let one reference result serve for each
    // of them.
    for (int i = 0; i < 3; ++i) {
      layer.band_weights.push_back(kernel);
      layer.band_biases.push_back(bias);
      layer.band_strides.push_back(row.stride);
    }
    const auto width = static_cast<std::int64_t>(row.width);
    const at::Tensor trimmed = want.narrow(2, row.dist, width);
    // Two sizes are enough, because the third band runs to the end of the joined axis. For the
    // stride 4 row, each band keeps rows 1 to 205 of its 208.
    const at::Tensor all = upsample_bands(layer, at::cat({band, band, band}, 2), {row.length, row.length},
                                          {row.width, row.width, row.width});
    EXPECT_LE(max_abs_diff(all, at::cat({trimmed, trimmed, trimmed}, 2)), 1e-5);
  }
  // One channel, stride 2, kernel (1, 2), band (a, b): (2a, a, 2b, b).
  const at::Tensor ab = at::tensor({3.0f, 5.0f}).reshape({1, 1, 2, 1});
  // Checks the kernel's direction by hand: the library's transposed convolution would give (3, 6,
  // 5, 10) for the same band and kernel.
  const at::Tensor up = upsample_band(ab, at::tensor({1.0f, 2.0f}).reshape({1, 1, 2, 1}), at::zeros({1}), 2);
  EXPECT_TRUE(at::equal(up.flatten(), at::tensor({6.0f, 3.0f, 10.0f, 5.0f})));
}

// A 1 x 1 identity kernel with zero bias and stride 1 returns each band unchanged, so a test sees
// only the cutting and joining. The fusion convolution is left unset: a caller of fusion_forward
// must fill it in.
ScnetDecoderLayer identity_decoder(std::int64_t channels) {
  ScnetDecoderLayer layer;
  for (int i = 0; i < 3; ++i) {
    layer.band_weights.push_back(at::eye(channels).reshape({channels, channels, 1, 1}));
    layer.band_biases.push_back(at::zeros({channels}));
    layer.band_strides.push_back(1);
  }
  return layer;
}

TEST_F(ScnetTest, DecoderBandsAndFusion) {
  c10::InferenceMode guard;
  // The third band runs to the end of the axis whatever sizes[2] says.
  const at::Tensor x = at::arange(12, at::kFloat).reshape({1, 1, 12, 1});
  // The bands are rows 0-2, 3-6 and 7-11. Taking the third size, 2, at its word would end the
  // third band after row 8 and return 9 rows in place of 12.
  const at::Tensor out = upsample_bands(identity_decoder(1), x, {3, 4, 2}, {3, 4, 5});
  EXPECT_TRUE(at::equal(out.flatten(), at::arange(12, at::kFloat)));

  // A gated linear unit over an odd channel count ignores the last channel.
  ScnetDecoderLayer layer = identity_decoder(1);
  // Five outputs from two inputs: outputs 0 and 1 copy their input, 2 and 3 stay zero, and 4 is
  // the odd one, set to a large value so that any use of it as a gate would show.
  layer.fusion_conv.weight = at::zeros({5, 2, 1, 1});
  layer.fusion_conv.weight.index_put_({0, 0}, 1.0f);
  layer.fusion_conv.weight.index_put_({1, 1}, 1.0f);
  layer.fusion_conv.weight.index_put_({4, 0}, 100.0f);
  // The input and the skip are added, 0.5 + 0.25 = 0.75, and that sum feeds both input channels of
  // the convolution. A gate of sigmoid(0) = 0.5 halves it to 0.375.
  const at::Tensor fused = fusion_forward(layer, at::full({1, 1, 2, 3}, 0.5f), at::full({1, 1, 2, 3}, 0.25f));
  ASSERT_EQ(sizes_of(fused), (std::vector<std::size_t>{1, 2, 2, 3}));
  // Channel 0: 0.75 x sigmoid(channel 2 = 0); channel 1: 0.75 x sigmoid(channel 3 = 0).
  EXPECT_NEAR(fused.max().item<float>(), 0.375f, 1e-6);
  // Maximum and minimum being equal shows that every element has this value.
  EXPECT_NEAR(fused.min().item<float>(), 0.375f, 1e-6);
}

TEST_F(ScnetTest, EncoderWithTwoBandModules) {
  const ScnetOracle oracle;
  const auto network = load_scnet_network(fixture_sizes(), oracle.weights());
  ASSERT_TRUE(network.has_value());
  c10::InferenceMode guard;
  // A copy: removing a module and replacing the convolution below leaves the loaded network as it
  // was.
  ScnetEncoderLayer layer = network->impl().model.encoder_layers[0];
  layer.band_conv_modules.pop_back();
  // A 1 x 1 convolution without bias replaces the global one, so that the layer can join whatever
  // number of bands remains.
  layer.global_conv = Conv2d{.weight = at::ones({8, 8, 1, 1}), .bias = {}};
  const EncoderOutput out = encoder_layer_forward(layer, oracle.input());
  // Only bands with a convolution module are kept in the output: 26 + 22 = 48 rows in the skip.
  // The widths still list all three, 26 + 45 + 58 = 129.
  EXPECT_EQ(out.sizes, (std::vector<std::size_t>{26, 22}));
  EXPECT_EQ(out.widths, (std::vector<std::size_t>{26, 45, 58}));
  EXPECT_EQ(sizes_of(out.skip), (std::vector<std::size_t>{1, 8, 48, 34}));
}

// The feature conversion (FFTW) against the library's own orthonormal rfft / irfft.
TEST_F(ScnetTest, FeatureConversion) {
  c10::InferenceMode guard;
  at::manual_seed(7);
  struct Row {
    // The forward direction gives frames / 2 + 1 bins, rounded down, and the inverse gives 2 x
    // (bins - 1) frames. So 8 and 9 frames both give 5 bins and come back as 8, and a single bin
    // would come back as 0 frames.
    std::int64_t frames, bins, back;
  };
  for (const Row& row : std::vector<Row>{{8, 5, 8}, {9, 5, 8}, {34, 18, 34}, {1, 1, 0}}) {
    SCOPED_TRACE(row.frames);
    const at::Tensor x = at::randn({1, 3, 4, row.frames});
    // The channel count is that of the spectrum: 3 real channels become 6, the three real parts
    // first and then the three imaginary parts.
    const at::Tensor spectrum = feature_conversion_forward({.channels = 6, .inverse = false}, x);
    const at::Tensor reference = at::fft_rfft(x, c10::nullopt, -1, "ortho");
    EXPECT_EQ(sizes_of(spectrum), (std::vector<std::size_t>{1, 6, 4, static_cast<std::size_t>(row.bins)}));
    EXPECT_LE(max_abs_diff(spectrum, at::cat({at::real(reference), at::imag(reference)}, 1)), 1e-5);
    if (row.bins < 2) {
      // One bin leaves no frames to rebuild, so the inverse must throw before it transforms
      // anything.
      EXPECT_THROW(feature_conversion_forward({.channels = 6, .inverse = true}, spectrum), ScnetBoundsError);
      continue;
    }
    const at::Tensor frames = feature_conversion_forward({.channels = 6, .inverse = true}, spectrum);
    const at::Tensor complex = at::complex(spectrum.narrow(1, 0, 3), spectrum.narrow(1, 3, 3));
    EXPECT_EQ(frames.size(3), row.back);
    EXPECT_LE(max_abs_diff(frames, at::fft_irfft(complex, row.back, -1, "ortho")), 1e-5);
    // An odd frame count loses its last frame, so the round trip can only be compared for even
    // ones.
    if (row.frames == row.back) {
      EXPECT_LE(max_abs_diff(frames, x), 1e-5);
    }
  }
  // A constant row v gives v sqrt(T) in bin 0 and nothing else.
  const at::Tensor constant = feature_conversion_forward({.channels = 2}, at::full({1, 1, 1, 16}, 0.5f));
  // The 16 values sum to 8 and the orthonormal scale divides by sqrt(16) = 4, which gives 2.
  EXPECT_NEAR(constant[0][0][0][0].item<float>(), 2.0f, 1e-6);
  // The sum covers both channels and all bins, so what exceeds 2 bounds the imaginary parts and
  // the other bins together.
  EXPECT_LE(constant.abs().sum().item<float>() - 2.0f, 1e-5);
  // channels 6 of 8: 0-2 are real parts, 3-5 imaginary, 6 and 7 unread.
  const at::Tensor eight = at::randn({1, 8, 2, 5});
  // The clone matters: narrow returns a view, and filling it would otherwise change eight as well.
  at::Tensor changed = eight.clone();
  changed.narrow(1, 6, 2).fill_(1e3);
  const FeatureConversion inverse{.channels = 6, .inverse = true};
  EXPECT_TRUE(at::equal(feature_conversion_forward(inverse, eight), feature_conversion_forward(inverse, changed)));
}

// Two one-way LSTMs with the second reading the sequence backwards equal the
// library's bidirectional LSTM.
TEST_F(ScnetTest, BidirectionalLstm) {
  c10::InferenceMode guard;
  at::manual_seed(11);
  const std::int64_t I = 5, H = 3;
  // Each call draws new weights, so the two directions differ and swapping them would show. The 4
  // x H rows hold the parameters of the LSTM's four gates one after another.
  auto layer = [&] {
    return LstmLayer{at::randn({4 * H, I}), at::randn({4 * H, H}), at::randn({4 * H}), at::randn({4 * H})};
  };
  const BidirectionalLstm lstm{layer(), layer()};
  // One step is the edge case in which both directions read the same single element.
  for (std::int64_t steps : {1, 7}) {
    SCOPED_TRACE(steps);
    const at::Tensor x = at::randn({2, steps, I});
    const at::Tensor got = bidirectional_lstm_forward(lstm, x);
    // Initial states are shaped directions x batch x hidden; both 2s are needed here, one for the
    // directions and one for the batch.
    const at::Tensor zeros = at::zeros({2, 2, H});
    const auto& f = lstm.forward_lstm;
    const auto& b = lstm.backward_lstm;
    // The library expects the forward direction's four parameters before the backward's. The flags
    // after them are biases on, one layer, no dropout, not training, bidirectional and batch
    // first.
    const auto reference = at::lstm(x, {zeros, zeros}, {f.w_ih, f.w_hh, f.b_ih, f.b_hh, b.w_ih, b.w_hh, b.b_ih, b.b_hh},
                                    true, 1, 0.0, false, true, true);
    // The last axis joins both directions: 2 x H = 6.
    EXPECT_EQ(sizes_of(got), (std::vector<std::size_t>{2, static_cast<std::size_t>(steps), 6}));
    EXPECT_LE(max_abs_diff(got, std::get<0>(reference)), 1e-5);
  }
  // A tensor with a single axis has no sequence to read and ends in the library's own error.
  EXPECT_THROW(bidirectional_lstm_forward(lstm, at::randn({5})), c10::Error);
}

TEST_F(ScnetTest, TensorStatistics) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const auto empty = tensor_stats(at::empty({0}));
  ASSERT_TRUE(empty.has_value());
  // With no elements the minimum stays at the largest float and the maximum at the lowest, and the
  // mean is NaN although the NaN count is 0.
  EXPECT_EQ(empty->min, 3.4028235e38f);
  EXPECT_EQ(empty->max, -3.4028235e38f);
  EXPECT_TRUE(std::isnan(empty->mean));
  EXPECT_EQ(empty->nan, 0u);
  EXPECT_TRUE(empty->first4.empty());

  const auto mixed = tensor_stats(at::tensor({nan, 1.0f, 2.0f}));
  ASSERT_TRUE(mixed.has_value());
  // Minimum and maximum skip the NaN, while the mean takes it in; the count tells a reader of the
  // log why.
  EXPECT_EQ(mixed->min, 1.0f);
  EXPECT_EQ(mixed->max, 2.0f);
  EXPECT_TRUE(std::isnan(mixed->mean));
  EXPECT_EQ(mixed->nan, 1u);
  // A tensor of fewer than four elements lists just those it has, NaN included.
  ASSERT_EQ(mixed->first4.size(), 3u);
  EXPECT_TRUE(std::isnan(mixed->first4[0]));
  EXPECT_EQ(mixed->first4[2], 2.0f);

  LogCapture::instance().mark();
  log_tensor_stats("probe", at::tensor({nan, 1.0f, 2.0f}));
  log_sep_layer_stats("probe", at::tensor({1.0f, 2.0f}));
  const std::string log = LogCapture::instance().since_mark();
  // Both expectations include the log target, so renaming a target fails here too. The separation
  // line has its own target and carries no NaN count.
  EXPECT_NE(log.find("ovri::quib::music::tessel::engine::model: tensor stats stage=probe shape=[3] min=1 max=2 "
                     "mean=nan nan=1 first4=[nan, 1, 2]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("ovri::quib::music::tessel::engine::model::separation: sep layer stage=probe shape=[2] min=1 "
                     "max=2 mean=1.5 first4=[1, 2]"),
            std::string::npos)
      << log;
}

// A dual-path module whose linear layers give zeros: it passes x through.
DualPathModule pass_through_dual_path(std::int64_t channels) {
  // Hidden size 1 in each direction gives 2 features per step, which is why the linear weight
  // below is channels x 2. Its zeros cancel whatever the LSTMs produce, and the residual sum
  // leaves x.
  auto lstm = [&] { return LstmLayer{at::zeros({4, channels}), at::zeros({4, 1}), at::zeros({4}), at::zeros({4})}; };
  auto norm = [&] { return GroupNorm{at::ones({channels}), at::zeros({channels})}; };
  auto linear = [&] { return Linear{at::zeros({channels, 2}), at::zeros({channels})}; };
  return DualPathModule{norm(), {lstm(), lstm()}, linear(), norm(), {lstm(), lstm()}, linear()};
}

// Records outside what the forward pass can run with fail with a text naming
// the field, never a crash.
TEST_F(ScnetTest, BoundsOfTheRecord) {
  const ScnetOracle oracle;
  const auto network = load_scnet_network(fixture_sizes(), oracle.weights());
  ASSERT_TRUE(network.has_value());
  struct Row {
    const char* name;
    // Makes one field invalid in a copy of the loaded model; the text is the full message of the
    // bounds check for it.
    std::function<void(ScnetModel&)> change;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"two bands", [](auto& m) { m.encoder_layers[0].band_weights.pop_back(); },
       "encoder_layers[0].band_weights holds 2 bands, at least 3 are needed"},
      {"stride 0", [](auto& m) { m.encoder_layers[1].band_strides[2] = 0; },
       "encoder_layers[1].band_strides[2] is 0, a stride must be at least 1"},
      {"kernel 0", [](auto& m) { m.encoder_layers[0].band_kernels[0] = 0; },
       "encoder_layers[0].band_kernels[0] is 0, a kernel needs a length"},
      {"decoder stride 0", [](auto& m) { m.decoder_layers[0].band_strides[1] = 0; },
       "decoder_layers[0].band_strides[1] is 0, a stride must be at least 1"},
      {"more decoder than encoder layers", [](auto& m) { m.decoder_layers.push_back(m.decoder_layers[0]); },
       "decoder_layers holds 3 layers, more than the 2 encoder_layers"},
      {"layer count beyond the modules", [](auto& m) { m.num_separation_layers = 3; },
       "num_separation_layers 3 exceeds the 2 dual_path_modules"},
      {"layer count beyond the conversions",
       [](auto& m) {
         // The third module satisfies the limit of the row above, so the check gets as far as the
         // feature conversions.
         m.dual_path_modules.push_back(m.dual_path_modules[1]);
         m.num_separation_layers = 3;
       },
       "num_separation_layers 3 exceeds the 2 feature_conversions"},
  };
  const at::Tensor input = oracle.input();
  model::ChunkTensor chunk{{1, 4, 129, 34}, {}};
  chunk.values.assign(input.data_ptr<float>(), input.data_ptr<float>() + input.numel());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from a new copy of the loaded record, so the changes do not add up.
    auto impl = std::make_unique<ScnetNetwork::Impl>();
    impl->model = network->impl().model;
    row.change(impl->model);
    // The message is checked twice: straight from the bounds check, then through the chunk call,
    // which must return it as an inference error with its prefix and not throw.
    EXPECT_EQ(check_scnet_bounds(impl->model), row.text);
    const auto out = run_scnet_chunk(ScnetNetwork(std::move(impl)), chunk);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(),
              (SeparationError{SeparationErrorKind::Inference, "Tensor library inference failed: " + row.text}));
  }

  // An inverse conversion of a single bin names the conversion.
  c10::InferenceMode guard;
  try {
    // The pass-through module hands the ones on unchanged, so the failure comes from the
    // conversion, whose frame axis has length 1.
    separation_network_forward({pass_through_dual_path(2)}, {{.channels = 2, .inverse = true}}, 1,
                               at::ones({1, 2, 3, 1}));
    ADD_FAILURE() << "no error";
  } catch (const ScnetBoundsError& e) {
    EXPECT_STREQ(e.what(),
                 "feature_conversions[0]: the inverse conversion needs at least 2 bins on the frame axis (K >= 2), "
                 "got 1");
  }

  // A 3-D input ends the pass with the library's rank error before any event.
  LogCapture::instance().mark();
  EXPECT_THROW(scnet_forward(network->impl().model, at::zeros({4, 129, 34})), c10::Error);
  EXPECT_EQ(LogCapture::instance().since_mark(), "");
}

TEST_F(ScnetTest, LoaderErrors) {
  const ScnetOracle oracle;
  const std::vector<std::byte> weights = oracle.weights();
  const auto file = SafetensorsFile::parse(weights).value();
  // The fixture's weights without one tensor, and with one in 64-bit floats.
  std::vector<tessel_test::BuiltTensor> without, widened;
  // Both lists come from the same walk over the file, so each differs from the fixture in a single
  // tensor.
  for (const auto& view : file.tensors()) {
    tessel_test::BuiltTensor t{view.name, "F32", view.shape, {view.data.begin(), view.data.end()}};
    if (view.name != "encoder.1.globalconv.bias") without.push_back(t);
    if (view.name == "decoder.0.0.conv.bias") {
      t.dtype = "F64";
      // A 64-bit element takes twice the bytes. Doubling the data keeps it in line with the shape,
      // so that only the element type is left to refuse.
      t.data.resize(t.data.size() * 2);
    }
    widened.push_back(t);
  }
  // Changes one entry of the fixture's own sizes; the others stay valid, so the error can be
  // traced to that entry.
  auto sizes_with = [](const std::function<void(nlohmann::json&)>& change) {
    auto j = readme().at("reference_constructor");
    change(j);
    return j.dump();
  };
  struct Row {
    const char* name;
    std::string sizes;
    std::vector<std::byte> weights;
    std::string text;
  };
  const std::vector<Row> rows = {
      {"missing weight", fixture_sizes(), tessel_test::build_safetensors(without),
       "Inference error: SCNet load failed: missing weight encoder.1.globalconv.bias"},
      {"64-bit weight", fixture_sizes(), tessel_test::build_safetensors(widened),
       "Inference error: SCNet load failed: decoder.0.0.conv.bias has element type F64, F32, F16 or BF16 expected"},
      {"kernel lengths disagree", sizes_with([](auto& j) {
         // The third kernel length is 5 while the stored weight has 4: the loader must compare the
         // two and not trust either alone.
         j["band_kernel"] = {3, 4, 5};
       }),
       weights,
       "Inference error: SCNet load failed: encoder.0.SDlayer.convs.2.weight has kernel length 4, band_kernel says 5"},
      {"more layers than weights", sizes_with([](auto& j) {
         // Four dims describe three layers, but the weights hold two, so the first tensor of
         // encoder 2 is the one reported missing.
         j["dims"] = {4, 8, 16, 32};
       }),
       weights, "Inference error: SCNet load failed: missing weight encoder.2.SDlayer.convs.0.weight"},
      {"two strides", sizes_with([](auto& j) {
         j["band_stride"] = {1, 2};
       }),
       weights, "Config error: Invalid SCNet sizes: band_stride needs 3 entries, got 2"},
      {"no layers", sizes_with([](auto& j) { j["dims"] = {4}; }), weights,
       "Config error: Invalid SCNet sizes: dims needs at least 2 entries, got 1"},
      {"stride zero", sizes_with([](auto& j) {
         // Three entries satisfy the length check of the sizes, so this zero is refused later, by
         // the bounds check, and is an inference error and not a config error.
         j["band_stride"] = {1, 0, 4};
       }),
       weights,
       "Inference error: SCNet load failed: encoder_layers[0].band_strides[1] is 0, a stride must be at least 1"},
      {"ratios missing", sizes_with([](auto& j) { j.erase("band_SR"); }), weights,
       "Config error: Invalid SCNet sizes: band_SR must list at least the first two bands' shares"},
      {"not JSON", "{", weights, "Config error: Invalid SCNet sizes: Invalid JSON: "},
      {"not safetensors", fixture_sizes(), std::vector<std::byte>(4), "Inference error: SafeTensors parse failed: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto loaded = load_scnet_network(row.sizes, row.weights);
    ASSERT_FALSE(loaded.has_value());
    const std::string shown = fmt_separation_error(loaded.error());
    // Only the start is compared, as the last two rows end where the parser's own detail begins.
    EXPECT_EQ(shown.substr(0, row.text.size()), row.text) << shown;
  }
  // Both files are absent, and the error must name the sizes.
  const auto missing = load_scnet_network_from_files(fixture_dir() / "absent.json", fixture_dir() / "absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(fmt_separation_error(missing.error()), "IO error: Failed to read SCNet sizes: No such file or directory");
}

// One chunk of the oracle's input signal through the facade: its network input
// is the oracle's input tensor and its stems are the inverse STFT of the
// oracle's output.
TEST_F(ScnetTest, FacadeChunk) {
  test_support::TempDir dir;
  std::ofstream(dir / "sizes.json") << fixture_sizes();
  std::ofstream(dir / "config.json") << readme().at("input").at("engine_config_equivalent").dump();
  // The facade gets its STFT settings from the config file and the network's layout from the sizes
  // file, so both are written out from the fixture's README.
  auto engine =
      model::load_scnet_engine(dir / "sizes.json", fixture_dir() / "weights.safetensors", dir / "config.json");
  ASSERT_TRUE(engine.has_value()) << fmt_separation_error(engine.error());
  EXPECT_EQ(engine->kind(), model::EngineKind::Scnet);
  EXPECT_EQ(engine->config().model_type, "scnet");

  const std::vector<float> signal = bsroformer_test::fixture_input();
  const std::span<const float> chunk(signal.data(), 2 * 2048);
  // With a chunk 0 folder set, the engine also writes the network input it computed, which is read
  // back below.
  const auto out = model::separate_with_engine(*engine, chunk, {.chunk0_folder = dir.path()});
  ASSERT_TRUE(out.has_value()) << fmt_separation_error(out.error());

  const ScnetOracle oracle;
  // Raw 32-bit floats without a header, so the element count, 4 x 129 x 34 = 17544, has to be
  // given.
  const at::Tensor fed = at::from_file((dir / model::kChunk0FileName).string(), false, 4 * 129 * 34, at::kFloat);
  const at::Tensor want_input = oracle.input().flatten();
  // The bound is relative to the largest input value, since the spectrum's scale depends on the
  // signal.
  EXPECT_LE(max_abs_diff(fed, want_input), 1e-5 * want_input.abs().max().item<double>());

  const at::Tensor expected = oracle.expected("output")[0];
  const at::Tensor window = at::hann_window(256, /*periodic=*/true);
  ASSERT_EQ(out->stems.size(), 2u);
  for (std::size_t s = 0; s < 2; ++s) {
    EXPECT_EQ(out->stems[s].name, fmt::format("stem_{}", s));
    ASSERT_EQ(out->stems[s].frames, 2048u);
    for (std::size_t c = 0; c < 2; ++c) {
      SCOPED_TRACE(fmt::format("stem {} channel {}", s, c));
      // Each stem has 4 planes, a real and an imaginary one per channel: stem 1, channel 1 is
      // planes 6 and 7.
      const auto plane = static_cast<std::int64_t>(s * 4 + 2 * c);
      const at::Tensor spectrum = at::complex(expected[plane], expected[plane + 1]);
      // 34 centred frames with a hop of 64 span 33 x 64 = 2112 samples, of which the chunk is the
      // first 2048. The three flags are centred, normalized and one-sided.
      const at::Tensor wave = at::istft(spectrum, 256, 64, 256, window, true, true, true, 2112).narrow(0, 0, 2048);
      const at::Tensor got = at::from_blob(const_cast<float*>(out->stems[s].channel(c).data()), {2048}, at::kFloat);
      // The engine gives exactly 0 for the first sample, so it is checked alone and the comparison
      // with the library's inverse starts at sample 1.
      EXPECT_EQ(got[0].item<float>(), 0.0f);
      EXPECT_LE(max_abs_diff(got.narrow(0, 1, 2047), wave.narrow(0, 1, 2047)), 1e-4);
    }
  }
}

}  // namespace
